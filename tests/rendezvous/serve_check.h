#pragma once
// What rdvpunch --serve must do after the punch, seen by a bare ENet peer on
// the socket the attempt handed over: take the connect in the role that
// mirrors ours, answer the hello with its own id and PIN, and report its
// devices. Link PkgConfig::ENET and OpenSSL::SSL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lookup/rendezvous_exchange.h"
#include "tests/rendezvous/rdv_peers.h"
#include "tests/support/enet_peer.h"

namespace tw {
namespace test {

// Takes the result's socket over.
inline void expectServedOverEnet(RendezvousResult& r, const RdvPunch& punch, size_t devices) {
  sockaddr_in far{};
  std::memcpy(&far, &r.peerAddress, sizeof far);
  ::test::enet::Peer peer(r.socket, far, 900);
  r.socket = -1;  // the ENet host closes it
  ASSERT_TRUE(peer.open(r.mode == 0)) << ::testing::PrintToString(punch.program.lines());
  peer.sendPacket(::test::enet::frame(0, ::test::enet::Bytes(128, 'u')));
  const ::test::enet::Bytes reply = ::test::enet::messageOf(peer.packet());
  ASSERT_GE(reply.size(), 755u);
  EXPECT_EQ(reply[733], 1) << "rendezvous offered";
  EXPECT_EQ(reply[734], 1) << "and switched on";
  EXPECT_TRUE(std::equal(punch.id.begin(), punch.id.end(), reply.begin() + 735));
  EXPECT_TRUE(std::equal(punch.pin.begin(), punch.pin.end(), reply.begin() + 751));
  peer.sendPacket(::test::enet::frame(9));
  size_t reports = 0;
  for (size_t i = 0; i < devices; ++i) {
    const ::test::enet::Bytes m = ::test::enet::messageOf(peer.packet());
    reports += !m.empty() && m[0] == 16;
  }
  EXPECT_EQ(reports, devices);
  EXPECT_TRUE(punch.program.waitLine([](const std::string& l) { return l.rfind("READY ", 0) == 0; }, 20000));
}

}  // namespace test
}  // namespace tw
