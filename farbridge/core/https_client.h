#pragma once
// The web service client over libcurl: HTTPS only, certificates always verified.
#include "farbridge/core/interfaces.h"

namespace farbridge {

class CurlHttpsClient final : public HttpsClient {
 public:
  // The CA file replaces the system store when FARBRIDGE_CA_FILE is set.
  CurlHttpsClient();
  HttpsReply Get(const std::string& host, uint16_t port, const std::string& pathAndQuery) override;

 private:
  std::string caFile_;
};

}  // namespace farbridge
