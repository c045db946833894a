#pragma once
// Drives the fake gateway that with-netns.sh started in the gateway namespace:
// replaces it with one of other options and reads what it recorded.
#include <string>
#include <vector>

#include "tests/support/netns_program.h"

namespace netknot::test {

struct RecordedRequest {
  double time = 0;
  std::string source;
  std::string interface;
  long length = 0;
  std::string hex;
};

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Stops the gateway that runs now and starts one with these options,
  // recording into a fresh file. False (with a reason in error()) when it
  // does not report READY.
  bool restart(const std::vector<std::string>& options);
  std::vector<RecordedRequest> requests() const;
  const std::string& error() const { return error_; }

 private:
  void stopCurrent();

  tw::test::NetnsProgram gateway_;  // our own gateway
  bool scriptGatewayStopped_ = false;
  std::string dir_;
  std::string recordPath_;
  std::string error_;
};

}  // namespace netknot::test
