// simhub over ENet, seen by a bare ENet peer on a pair of pre-bound loopback
// UDP sockets: packets as the client's link expects them (one frame each),
// --chunk and --coalesce as faults, TLS records one per packet, the
// rendezvous row of the hello reply, the MTU and a silent hub.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/enet_peer.h"
#include "tools/simhub/simhub.h"

namespace {

using test::enet::Bytes;
using test::enet::frame;
using test::enet::le32;
using test::enet::messageOf;
using test::enet::Peer;

struct Pair {
  sockaddr_in hubAddress{}, peerAddress{};
  int hubFd = -1, peerFd = -1;
  Pair() {
    hubFd = test::enet::boundUdp(hubAddress);
    peerFd = test::enet::boundUdp(peerAddress);
  }
  simhub::Options options(bool hubConnects) const {
    simhub::Options o;
    o.enet.fd = hubFd;
    o.enet.peer = peerAddress;
    o.enet.connect = hubConnects;
    return o;
  }
};

std::string pkiDir() {
  static std::string dir;
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/enet-carrier-pki-XXXXXX";
  dir = mkdtemp(tmpl);
  const std::string cmd = std::string(PKI_SCRIPT) + " " + dir + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir;
}

}  // namespace

TEST(SimhubEnet, FramesOnePerPacketWithTheRendezvousRowInBothRoles) {
  for (bool hubConnects : {false, true}) {
    SCOPED_TRACE(hubConnects ? "hub connects" : "hub waits");
    Pair pair;
    Peer peer(pair.peerFd, pair.hubAddress, 900);
    simhub::Options o = pair.options(hubConnects);
    o.devices = 2;
    std::string error;
    const char* args[] = {"simhub", "--skyreach-id", "1115sPzhL1ouhNAS9VBi", "--skyreach-pin", "EPavZ"};
    ASSERT_TRUE(simhub::parseArgs(5, const_cast<char**>(args), o, error)) << error;
    simhub::SimHub hub(o);
    ASSERT_EQ(hub.startError(), "");
    ASSERT_TRUE(peer.open(!hubConnects));

    peer.sendPacket(frame(0, Bytes(128, 'u')));
    Bytes reply = messageOf(peer.packet());
    ASSERT_GE(reply.size(), 755u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[733], 1) << "rendezvous offered";
    EXPECT_EQ(reply[734], 1) << "and switched on";
    Bytes id(3, 0);
    for (uint8_t b = 1; b <= 13; ++b) id.push_back(b);
    EXPECT_EQ(Bytes(reply.begin() + 735, reply.begin() + 751), id);
    EXPECT_EQ(Bytes(reply.begin() + 751, reply.begin() + 755), (Bytes{9, 8, 7, 6}));

    peer.sendPacket(frame(9));  // protocol ready: the device reports come as a batch
    int reports = 0;
    for (int i = 0; i < 2; ++i) {
      Bytes m = messageOf(peer.packet());
      ASSERT_FALSE(m.empty()) << "a packet that is not exactly one frame";
      reports += m[0] == 16 ? 1 : 0;  // device reports
    }
    EXPECT_EQ(reports, 2);
    ASSERT_TRUE(hub.waitForReady(1, 20000));
    // A message larger than the MTU: fragments of at most 900 bytes, one packet.
    hub.send(simhub::buildMessage(10, 4000));
    bool big = false;
    for (int i = 0; i < 10 && !big; ++i) {
      Bytes m = messageOf(peer.packet());
      ASSERT_FALSE(m.empty()) << "a packet that is not exactly one frame";
      big = m.size() == 4033;
    }
    EXPECT_TRUE(big);
    EXPECT_GT(Peer::largestDatagram(), 800u);
    EXPECT_LE(Peer::largestDatagram(), 900u);
  }
}

TEST(SimhubEnet, ChunkAndCoalesceBreakThePacketPerFrameRule) {
  struct Case {
    const char* name;
    size_t chunk;
    bool coalesce;
    size_t firstPacket;  // bytes of the first packet after the hello
  };
  for (const Case& c : {Case{"chunk", 100, false, 100}, Case{"coalesce", 0, true, 0}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    Peer peer(pair.peerFd, pair.hubAddress, 900);
    simhub::Options o = pair.options(false);
    o.chunk = c.chunk;
    o.coalesce = c.coalesce;
    simhub::SimHub hub(o);
    ASSERT_TRUE(peer.open(true));
    peer.sendPacket(frame(0, Bytes(128, 'u')));
    Bytes first = peer.packet();
    if (c.chunk) {
      EXPECT_EQ(first.size(), c.firstPacket) << "a frame split over packets";
      continue;
    }
    // The hello reply alone is one frame; a batch then comes joined.
    ASSERT_FALSE(messageOf(first).empty());
    hub.sendBatch({simhub::buildMessage(10, 0), simhub::buildMessage(10, 0)});
    Bytes joined = peer.packet();
    EXPECT_EQ(joined.size(), 2 * (8 + 33u)) << "two frames in one packet";
  }
}

TEST(SimhubEnet, TlsRecordsOnePerPacketAndTheMtuOfTheConnectingSide) {
  const std::string pki = pkiDir();
  Pair pair;
  Peer peer(pair.peerFd, pair.hubAddress, 1400);
  simhub::Options o = pair.options(true);
  o.tls = true;
  o.certFile = pki + "/server.pem";
  o.keyFile = pki + "/server.key";
  o.enet.mtu = 1400;
  simhub::SimHub hub(o);
  ASSERT_EQ(hub.startError(), "");
  ASSERT_TRUE(peer.open(false));
  EXPECT_EQ(peer.peerMtu(), 1400u);
  ASSERT_TRUE(peer.startTls(pki + "/ca.pem"));
  peer.tlsSend(frame(0, Bytes(128, 'u')));
  Bytes header = peer.tlsRead(8);
  ASSERT_EQ(header.size(), 8u);
  Bytes reply = peer.tlsRead(le32(&header[4]));
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 1);
  hub.send(simhub::buildMessage(10, 4000));
  header = peer.tlsRead(8);
  ASSERT_EQ(header.size(), 8u);
  EXPECT_EQ(peer.tlsRead(le32(&header[4])).size(), 4033u);
  EXPECT_EQ(peer.recordMismatches, 0);
  EXPECT_GT(Peer::largestDatagram(), 900u) << "fragments of the 1400-byte MTU";
  EXPECT_LE(Peer::largestDatagram(), 1400u);
}

TEST(SimhubEnet, SilentHubConnectsAndAnswersNothing) {
  Pair pair;
  Peer peer(pair.peerFd, pair.hubAddress, 900);
  simhub::Options o = pair.options(false);
  o.enetSilent = true;
  simhub::SimHub hub(o);
  ASSERT_TRUE(peer.open(true));
  peer.sendPacket(frame(0, Bytes(128, 'u')));
  EXPECT_TRUE(peer.packet(1500).empty());
  EXPECT_FALSE(peer.gone()) << "the link stays up";
  EXPECT_TRUE(hub.hellos().empty());
}

TEST(SimhubEnet, RendezvousSwitchesTakeBase58) {
  struct Case {
    const char* sw;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"--skyreach-id", "1115sPzhL1ouhNAS9VBi", true},   // three leading zero bytes
      {"--skyreach-id", "0OIl", false},                    // not in the alphabet
      {"--skyreach-id", "EPavZ", false},                  // 4 bytes, not 16
      {"--skyreach-pin", "EPavZ", true},
      {"--skyreach-pin", "1115sPzhL1ouhNAS9VBi", false},  // too long
      {"--enet-mtu", "900", true},
      {"--enet-mtu", "100", false},
  };
  for (const Case& c : cases) {
    simhub::Options o;
    std::string error;
    const char* args[] = {"simhub", c.sw, c.value};
    EXPECT_EQ(simhub::parseArgs(3, const_cast<char**>(args), o, error), c.ok) << c.sw << " " << c.value;
    if (c.ok && std::string(c.sw) != "--enet-mtu") {
      EXPECT_EQ(o.rendezvous, simhub::Options::Rendezvous::On);
    }
  }
}
