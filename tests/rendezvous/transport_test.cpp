// The rendezvous transport over the reliable UDP link, against a bare ENet
// host on pre-bound loopback sockets.
#include <gtest/gtest.h>

#include <memory>

#include "bare_enet.h"
#include "common/base58.h"
#include "link/message.h"
#include "lookup/skyreach_transport.h"
#include "tests/support/FakeApplication.h"
#include "tests/link/link_test_util.h"

namespace tw {
namespace {

using test::BareEnet;
using test::boundUdpSocket;

const Transport::TransportId SERVER_ID{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The uncompressed frame of a message.
std::vector<uint8_t> frameOf(const Msg& m) {
  std::vector<uint8_t> f(8 + m.size());
  putLE32(f.data(), 0);
  putLE32(f.data() + 4, static_cast<uint32_t>(m.size()));
  std::memcpy(f.data() + 8, m.data(), m.size());
  return f;
}

struct TransportPair {
  test::FakeApplication app;
  sockaddr_storage clientAddress{}, serverAddress{};
  std::unique_ptr<SkyreachTransport> transport;
  std::unique_ptr<BareEnet> server;

  void start(int mode) {
    const int clientFd = boundUdpSocket(&clientAddress);
    const int serverFd = boundUdpSocket(&serverAddress);
    transport = std::make_unique<SkyreachTransport>(clientFd, serverAddress, clientAddress, &app, "127.0.0.1",
                                                    ntohs(reinterpret_cast<sockaddr_in*>(&serverAddress)->sin_port),
                                                    SERVER_ID, false, mode);
    server = std::make_unique<BareEnet>(serverFd, clientAddress, 1400, mode == 1);
    ASSERT_EQ(transport->connect(), "");
    ASSERT_TRUE(server->waitConnected());
  }
  ~TransportPair() {
    if (transport) transport->close();
    transport.reset();
    server.reset();
  }
};

TEST(RudpTransport, PlainFramesTravelOnePerPacketAndWarnOnce) {
  test::LogCapture log;
  TransportPair pair;
  pair.start(0);
  const std::string warning = "Rendezvous link to " + base58Encode(SERVER_ID.data(), SERVER_ID.size()) +
                              " is not encrypted: set /General/SSLCAFile to use TLS";
  EXPECT_EQ(log.count(warning), 1) << log.all();

  // One batch: a small message, one larger than the read look-ahead, another
  // small one. Each frame arrives as a packet of its own.
  std::vector<MsgPtr> batch;
  batch.push_back(makeRenameServer("hub"));
  std::string big(70000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 23);
  batch.push_back(makeRenameServer(big));
  batch.push_back(makePing());
  std::vector<std::vector<uint8_t>> sent;
  for (auto& m : batch) sent.emplace_back(m->data(), m->data() + m->size());
  GrowBuffer frame;
  ASSERT_TRUE(pair.transport->sendMsgs(batch.data(), batch.size(), frame));
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < sent.size(); ++i) {
    packets.push_back(pair.server->next());
    ASSERT_GE(packets.back().size(), 8u) << i;
    const uint8_t* h = packets.back().data();
    const uint32_t compressed = h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
    const uint32_t size = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24;
    EXPECT_EQ(size, sent[i].size()) << i;
    EXPECT_EQ(packets.back().size(), 8u + (compressed ? compressed : size)) << "one frame per packet: " << i;
  }
  // The same frames back, read as header and then exactly the rest.
  for (const auto& p : packets) ASSERT_TRUE(pair.server->send(p.data(), p.size()));
  for (size_t i = 0; i < sent.size(); ++i) {
    MsgPtr m = pair.transport->readMsg();
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(std::vector<uint8_t>(m->data(), m->data() + m->size()), sent[i]) << i;
  }
}

TEST(RudpTransport, AFrameSplitOrJoinedFailsTheRead) {
  const MsgPtr ping = makePing();
  const std::vector<uint8_t> f = frameOf(*ping);
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
  };
  std::vector<uint8_t> joined = f;
  joined.insert(joined.end(), f.begin(), f.end());
  const Case cases[] = {
      {"split", {std::vector<uint8_t>(f.begin(), f.begin() + 10), std::vector<uint8_t>(f.begin() + 10, f.end())}},
      {"joined", {joined}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportPair pair;
    pair.start(1);
    for (const auto& p : c.packets) ASSERT_TRUE(pair.server->send(p.data(), p.size()));
    EXPECT_EQ(pair.transport->readMsg(), nullptr);
  }
}

TEST(RudpTransport, PeerNameAndSocketsClosedInEveryEnd) {
  {
    TransportPair pair;
    pair.start(0);
    sockaddr_storage out{};
    socklen_t length = 64;
    EXPECT_EQ(pair.transport->getPeerName(reinterpret_cast<sockaddr*>(&out), &length), -1);
    length = 128;
    ASSERT_EQ(pair.transport->getPeerName(reinterpret_cast<sockaddr*>(&out), &length), 0);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(std::memcmp(&out, &pair.serverAddress, sizeof(sockaddr_in)), 0);
  }
  test::FakeApplication app;
  ReliableUdpTimeouts shortConnect;
  shortConnect.connectMs = 300;
  const size_t before = test::openFdCount();
  {
    // Dropped unconnected, as a duplicate is.
    sockaddr_storage a;
    const int fd = boundUdpSocket(&a);
    SkyreachTransport t(fd, a, a, &app, "127.0.0.1", 1, SERVER_ID, false, 1);
  }
  EXPECT_EQ(test::openFdCount(), before) << "unconnected";
  {
    // A connect that fails, then close and release as the connection does.
    sockaddr_storage a, silent;
    const int fd = boundUdpSocket(&a);
    const int silentFd = boundUdpSocket(&silent);
    SkyreachTransport t(fd, silent, a, &app, "127.0.0.1", 1, SERVER_ID, false, 0, shortConnect);
    EXPECT_NE(t.connect(), "");
    t.close();
    t.freeSSL();
    ::close(silentFd);
  }
  EXPECT_EQ(test::openFdCount(), before) << "failed connect";
  {
    TransportPair pair;
    pair.start(1);
    pair.transport->close();
    pair.transport->freeSSL();
  }
  EXPECT_EQ(test::openFdCount(), before) << "full close";
}

}  // namespace
}  // namespace tw
