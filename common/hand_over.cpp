#include "common/hand_over.h"

#include <unistd.h>

namespace tw {

SocketHandOver::SocketHandOver(int fd) : holder_(fd >= 0 ? std::make_shared<Holder>(fd) : nullptr) {}

int SocketHandOver::take() { return holder_ ? holder_->fd.exchange(-1) : -1; }

int SocketHandOver::peek() const { return holder_ ? holder_->fd.load() : -1; }

SocketHandOver::Holder::~Holder() {
  int f = fd.load();
  if (f >= 0) ::close(f);
}

}  // namespace tw
