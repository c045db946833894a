#pragma once
// Finds servers that announce themselves by DNS service discovery: a query
// thread asks for one service type by multicast DNS from every local IPv4
// address, reads the answers for a few seconds, offers every server that
// answers with an address and a port, and starts over until stopped.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lookup/lookup_service.h"

namespace tw {

class LiteLookupService : public LookupService {
 public:
  LiteLookupService(Application* application, const wxString& name, const wxString& description,
                    const wxString& serviceType);
  ~LiteLookupService() override;

  void shutdown() override;
  void start() override;
  void stop() override;
  void refresh() override;

  const wxString& serviceType() const { return serviceType_; }
  // Seconds of silence a pass waits for answers: the low 8 bits of the setting.
  uint8_t lookupTimeout() const { return lookupTimeout_; }

  static constexpr size_t MAX_QUERY_SOCKETS = 32;
  static constexpr int WAIT_MS = 1000;
  // Refused answer addresses logged in one pass, each once: a flood of
  // answers does not become a flood of log lines.
  static constexpr size_t MAX_REFUSALS_LOGGED = 16;

 private:
  struct QuerySocket {
    int fd = -1;
    std::string ifname;
    int queryId = -1;  // -1: nothing sent, answers are taken without the id test
    uint32_t broadcast = 0;  // its subnet's broadcast address; 0 when none is known
  };
  // What one pass has learnt: the local subnets' broadcast addresses, and
  // the refusals it has logged.
  struct PassState {
    std::vector<uint32_t> broadcasts;
    std::set<std::string> refusalsLogged;
  };

  void mdnsQueryThreadRoutine();
  void queryPass();
  std::vector<QuerySocket> openClientSockets();
  void sendQuery(QuerySocket& socket, const std::string& queryName);
  void receiveOne(const QuerySocket& socket, PassState& pass);
  void startThread();
  void joinThread();
  bool autoFindOn();

  wxString serviceType_;
  uint8_t lookupTimeout_;
  bool secure_;
};

}  // namespace tw
