#pragma once
// TCP sockets of the status link over the platform's socket helpers.
#include "farbridge/core/interfaces.h"

namespace farbridge {

class TcpLinkSocketFactory final : public LinkSocketFactory {
 public:
  std::unique_ptr<LinkSocket> connect(const std::string& host, uint16_t port,
                                      const std::atomic<bool>& stop) override;
};

}  // namespace farbridge
