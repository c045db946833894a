// The reliable UDP link against a bare ENet host, on a pair of pre-bound
// loopback UDP sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "bare_enet.h"
#include "common/base58.h"
#include "lookup/reliable_udp_link.h"

namespace tw {
namespace {

using test::BareEnet;
using test::boundUdpSocket;
using Clock = std::chrono::steady_clock;

const ReliableUdpLink::PeerId PEER_ID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + seed * 7) ^ (seed >> 3));
  if (n >= 4) std::memcpy(bytes.data(), &seed, 4);
  return bytes;
}

template <typename F>
bool eventually(F condition, int ms = 30000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The link in the given mode at one end, a bare ENet host at the other that
// connects when the link waits.
struct LinkPair {
  sockaddr_storage linkAddress{}, bareAddress{};
  int linkFd = -1;
  std::unique_ptr<ReliableUdpLink> link;
  std::unique_ptr<BareEnet> bare;

  void start(int mode, uint32_t bareMtu = 1400, const ReliableUdpTimeouts& timeouts = {}) {
    linkFd = boundUdpSocket(&linkAddress);
    const int bareFd = boundUdpSocket(&bareAddress);
    link = std::make_unique<ReliableUdpLink>(linkFd, bareAddress, linkAddress, PEER_ID, mode, timeouts);
    bare = std::make_unique<BareEnet>(bareFd, linkAddress, bareMtu, mode == 1);
    ASSERT_EQ(link->open(), "");
    ASSERT_TRUE(bare->waitConnected());
  }
  ~LinkPair() {
    if (link) link->close();
    link.reset();
    bare.reset();
  }
};

// Reads one packet of n bytes, failing instead of hanging when none comes.
int readWithin(ReliableUdpLink& link, void* buffer, size_t n, int ms = 30000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int r = link.tryReceivePacket(buffer, n);
    if (r != ReliableUdpLink::WANT_READ) return r;
    if (Clock::now() > end) return ReliableUdpLink::WANT_READ;
    link.waitReadable(100);
  }
}

struct FragmentCase {
  int mode;
  uint32_t bareMtu;
  size_t fragment;   // every fragment but the last
  size_t last;
  size_t count;
  size_t largestDatagram;
};

TEST(RudpLink, ConnectsInBothModesAndKeepsWriteBoundaries) {
  const FragmentCase cases[] = {
      {0, 1400, 872, 640, 6, 900},    // the link connects with 900; the peer takes it
      {1, 1400, 1372, 884, 4, 1400},  // the peer connects with its own 1400
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    LinkPair pair;
    pair.start(c.mode, c.bareMtu);
    // Small packets both ways arrive as they were written.
    const auto small = pattern(10, 1);
    ASSERT_EQ(pair.link->sendPacket(small.data(), small.size()), 10);
    EXPECT_EQ(pair.bare->next(), small);
    ASSERT_TRUE(pair.bare->send(small.data(), small.size()));
    uint8_t in[10];
    ASSERT_EQ(readWithin(*pair.link, in, sizeof in), 10);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 10), small);

    pair.bare->setCapture(true);
    const auto big = pattern(5000, 2);
    ASSERT_EQ(pair.link->sendPacket(big.data(), big.size()), 5000);
    EXPECT_EQ(pair.bare->next(), big);
    pair.bare->setCapture(false);
    std::map<uint32_t, size_t> fragments;  // resent fragments count once
    size_t largest = 0;
    for (const auto& d : pair.bare->captured()) {
      largest = std::max(largest, d.size);
      for (const auto& f : d.fragments) fragments[f.first] = f.second;
    }
    ASSERT_EQ(fragments.size(), c.count);
    for (uint32_t i = 0; i + 1 < c.count; ++i) EXPECT_EQ(fragments[i], c.fragment) << i;
    EXPECT_EQ(fragments[static_cast<uint32_t>(c.count - 1)], c.last);
    EXPECT_LE(largest, c.largestDatagram);
  }
}

TEST(RudpLink, ConnectTimeOutNamesThePeerAndClosesTheSocket) {
  const std::string id = base58Encode(PEER_ID.data(), PEER_ID.size());
  const std::pair<int, std::string> cases[] = {
      {0, "(Server Mode) Connection to Skyreach peer " + id + " timed out"},
      {1, "(Client Mode) Connection to Skyreach peer " + id + " timed out"},
  };
  ReliableUdpTimeouts timeouts;
  timeouts.connectMs = 300;
  for (const auto& c : cases) {
    sockaddr_storage linkAddress, silentAddress;
    const size_t before = test::openFdCount();
    const int linkFd = boundUdpSocket(&linkAddress);
    const int silentFd = boundUdpSocket(&silentAddress);  // no ENet behind it
    {
      ReliableUdpLink link(linkFd, silentAddress, linkAddress, PEER_ID, c.first, timeouts);
      EXPECT_EQ(link.open(), c.second);
      EXPECT_EQ(fcntl(linkFd, F_GETFD), -1) << "socket left open after a failed connect";
      EXPECT_EQ(link.sendPacket("x", 1), 0);
    }
    ::close(silentFd);
    EXPECT_EQ(test::openFdCount(), before);
  }
  // A link that never opened closes the socket it was given.
  sockaddr_storage address;
  const size_t before = test::openFdCount();
  const int fd = boundUdpSocket(&address);
  { ReliableUdpLink link(fd, address, address, PEER_ID, 0); }
  EXPECT_EQ(test::openFdCount(), before);
}

TEST(RudpLink, ReadsTakeAPacketWholeOrAsHeaderAndExactlyTheRest) {
  LinkPair pair;
  pair.start(0);
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t i = 0; i < 4; ++i) {
    packets.push_back(pattern(100, 10 + i));
    ASSERT_TRUE(pair.bare->send(packets.back().data(), 100));
  }
  uint8_t buffer[200];
  // Header, then exactly the rest.
  ASSERT_EQ(readWithin(*pair.link, buffer, 5), 5);
  ASSERT_EQ(pair.link->receivePacket(buffer + 5, 95), 95);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 100), packets[0]);
  // A second part that is not the rest fails and drops the packet.
  ASSERT_EQ(readWithin(*pair.link, buffer, 5), 5);
  EXPECT_EQ(pair.link->receivePacket(buffer, 50), -1);
  // A read larger than the packet fails and drops it.
  EXPECT_EQ(readWithin(*pair.link, buffer, 200), -1);
  // The stream goes on with the next packet.
  ASSERT_EQ(readWithin(*pair.link, buffer, 100), 100);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 100), packets[3]);
}

TEST(RudpLink, PacketSizeLimitAndCloseFromEachState) {
  sockaddr_storage address;
  const int fd = boundUdpSocket(&address);
  ReliableUdpLink unopened(fd, address, address, PEER_ID, 0);
  EXPECT_EQ(unopened.sendPacket("x", 1), 0) << "no peer before the connect";

  LinkPair pair;
  pair.start(0);
  std::vector<uint8_t> largest(ReliableUdpLink::MAX_PACKET_SIZE, 0x5a);
  largest[0] = 1;
  largest.back() = 2;
  ASSERT_EQ(pair.link->sendPacket(largest.data(), largest.size()), static_cast<int>(largest.size()));
  EXPECT_EQ(pair.bare->next(), largest);
  largest.push_back(3);
  EXPECT_EQ(pair.link->sendPacket(largest.data(), largest.size()), -1);

  // close wakes a reader blocked on an empty queue with the end of the stream.
  std::atomic<int> readResult{99};
  std::thread reader([&] {
    uint8_t b[8];
    readResult = pair.link->receivePacket(b, sizeof b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block, if it can
  const auto start = Clock::now();
  pair.link->close();
  reader.join();
  EXPECT_EQ(readResult, 0);
  // A close that left the reader asleep would hang here; the bound only keeps
  // a very slow wake apart from a loaded machine's.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(pair.link->sendPacket("x", 1), 0) << "no peer after close";
}

TEST(RudpLink, SilentPeerEndsTheStreamAfterTheTimeOut) {
  ReliableUdpTimeouts timeouts;
  timeouts.peerTimeoutLimit = 4;
  timeouts.peerTimeoutMinimumMs = 500;
  timeouts.peerTimeoutMaximumMs = 1500;
  LinkPair pair;
  pair.start(1, 1400, timeouts);
  pair.bare->stop();  // gone without a word
  // Pings go unanswered: ENet drops the peer and the reader sees the end.
  uint8_t b[8];
  EXPECT_EQ(readWithin(*pair.link, b, sizeof b), 0);
  EXPECT_EQ(pair.link->sendPacket("x", 1), -1) << "a peer that is gone refuses packets";
}

// Once with the service thread on the socket, once with a reader blocked on
// it (a waiting reader drives the host itself).
TEST(RudpLink, AnOversizedStrayDatagramDoesNotEndTheLink) {
  for (const bool readerWaits : {false, true}) {
    SCOPED_TRACE(readerWaits ? "reader waiting" : "no reader");
    LinkPair pair;
    pair.start(0);
    const auto after = pattern(64 * 1024, 7);
    std::vector<uint8_t> in(after.size());
    std::atomic<int> read{99};
    std::thread reader;
    if (readerWaits) {
      // The reader's first wait takes the host over from the service thread
      // after one packet; the second waits on the socket.
      const auto first = pattern(16, 1);
      ASSERT_TRUE(pair.bare->send(first.data(), first.size()));
      uint8_t small[16];
      ASSERT_EQ(pair.link->receivePacket(small, sizeof small), 16);
      reader = std::thread([&] { read = pair.link->receivePacket(in.data(), in.size()); });
    }
    sockaddr_storage strayAddress;
    const int stray = boundUdpSocket(&strayAddress);
    std::vector<uint8_t> junk(5000, 0xee);
    ASSERT_EQ(::sendto(stray, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&pair.linkAddress),
                       sizeof(sockaddr_in)),
              5000);
    ::close(stray);
    // Past the time a lasting socket error would have ended the link.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(pair.bare->send(after.data(), after.size()));
    if (readerWaits) {
      EXPECT_TRUE(eventually([&] { return read.load() != 99; }));
      if (read.load() == 99) pair.link->close();
      reader.join();
      ASSERT_EQ(read.load(), static_cast<int>(in.size()));
    } else {
      ASSERT_EQ(readWithin(*pair.link, in.data(), in.size()), static_cast<int>(in.size()));
    }
    EXPECT_EQ(in, after);
    ASSERT_EQ(pair.link->sendPacket(after.data(), after.size()), static_cast<int>(after.size()));
    EXPECT_EQ(pair.bare->next(), after);
  }
}

// A reader that took its packets straight from the socket and then stays
// away: the service thread must take the host back, or nothing acknowledges
// the link's writes and nothing queues the peer's packets. Its own time-out
// is made too long to do that by itself.
TEST(RudpLink, TheServiceThreadTakesTheHostBackFromAReaderThatLeft) {
  ReliableUdpTimeouts slowService;
  slowService.serviceMs = 120000;
  LinkPair pair;
  pair.start(0, 1400, slowService);
  uint8_t in[33];
  for (uint32_t i = 0; i < 20; ++i) {
    const auto out = pattern(sizeof in, i);
    ASSERT_EQ(pair.link->sendPacket(out.data(), out.size()), static_cast<int>(sizeof in));
    ASSERT_EQ(pair.bare->next(), out);
    ASSERT_TRUE(pair.bare->send(out.data(), out.size()));
    ASSERT_EQ(pair.link->receivePacket(in, sizeof in), static_cast<int>(sizeof in));
  }
  // The reader is gone now.
  const auto big = pattern(64 * 1024, 3);
  ASSERT_EQ(pair.link->sendPacket(big.data(), big.size()), static_cast<int>(big.size()));
  ASSERT_TRUE(pair.bare->send(big.data(), big.size()));
  EXPECT_TRUE(eventually([&] { return pair.link->outstandingBytes() == 0; })) << "writes never acknowledged";
  EXPECT_TRUE(eventually([&] { return pair.link->queuedBytes() == big.size(); })) << "packet never queued";
  EXPECT_EQ(pair.bare->next(), big);
}

constexpr size_t CHUNK = 64 * 1024;

// Tracks the largest value a probe reports while it runs.
class PeakSampler {
 public:
  explicit PeakSampler(std::function<size_t()> probe)
      : probe_(std::move(probe)), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), probe_());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~PeakSampler() { finish(); }
  size_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::function<size_t()> probe_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

TEST(RudpLink, AStalledReaderHoldsAtMost32MiB) {
  LinkPair pair;
  pair.start(0);
  constexpr size_t COUNT = (96u << 20) / CHUNK;
  std::thread writer([&] {
    for (uint32_t i = 0; i < COUNT; ++i) {
      const auto chunk = pattern(CHUNK, i);
      if (!pair.bare->send(chunk.data(), chunk.size())) return;
    }
  });
  PeakSampler sampler([&] { return pair.link->queuedBytes(); });
  // The reader stays away until the queue is full, and a while longer.
  EXPECT_TRUE(eventually([&] { return pair.link->queuedBytes() >= ReliableUdpLink::RECEIVE_QUEUE_LIMIT; }, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::vector<uint8_t> in(CHUNK);
  for (uint32_t i = 0; i < COUNT; ++i) {
    ASSERT_EQ(readWithin(*pair.link, in.data(), in.size(), 60000), static_cast<int>(CHUNK)) << i;
    ASSERT_EQ(in, pattern(CHUNK, i)) << "out of order or damaged at " << i;
  }
  writer.join();
  EXPECT_LE(sampler.finish(), ReliableUdpLink::RECEIVE_QUEUE_LIMIT + CHUNK);
}

TEST(RudpLink, AStalledPeerHoldsTheWriterAt16MiB) {
  // However long filling the backlog takes on a loaded machine, the stalled
  // peer must not count as gone.
  ReliableUdpTimeouts patient;
  patient.peerTimeoutMinimumMs = 120000;
  patient.peerTimeoutMaximumMs = 120000;
  LinkPair pair;
  pair.start(0, 1400, patient);
  constexpr size_t COUNT = (48u << 20) / CHUNK;
  pair.bare->setPaused(true);
  std::atomic<uint32_t> written{0};
  std::thread writer([&] {
    for (uint32_t i = 0; i < COUNT; ++i) {
      const auto chunk = pattern(CHUNK, i);
      if (pair.link->sendPacket(chunk.data(), chunk.size()) != static_cast<int>(CHUNK)) return;
      ++written;
    }
  });
  PeakSampler sampler([&] { return pair.link->outstandingBytes(); });
  EXPECT_TRUE(eventually([&] { return pair.link->outstandingBytes() >= ReliableUdpLink::SEND_LIMIT; }, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(written.load(), COUNT) << "the writer was not held back";
  pair.bare->setPaused(false);
  for (uint32_t i = 0; i < COUNT; ++i) {
    const auto got = pair.bare->next(60000);
    ASSERT_EQ(got.size(), CHUNK) << i;
    ASSERT_EQ(got, pattern(CHUNK, i)) << "out of order or damaged at " << i;
  }
  writer.join();
  EXPECT_EQ(written.load(), COUNT);
  EXPECT_LE(sampler.finish(), ReliableUdpLink::SEND_LIMIT + CHUNK);
}

TEST(RudpLink, CloseWakesAWriterHeldByTheSendLimit) {
  LinkPair pair;
  pair.start(0);
  pair.bare->setPaused(true);
  std::atomic<int> last{99};
  std::thread writer([&] {
    const auto chunk = pattern(CHUNK, 1);
    int r;
    while ((r = pair.link->sendPacket(chunk.data(), chunk.size())) > 0) {
    }
    last = r;
  });
  EXPECT_TRUE(eventually([&] { return pair.link->outstandingBytes() >= ReliableUdpLink::SEND_LIMIT; }, 60000));
  pair.link->close();
  writer.join();
  EXPECT_EQ(last, 0);
}

// A ping-pong in which the reader is asleep whenever a packet comes, first in
// receivePacket, then in waitReadable: a wake-up lost on the hand-off from the
// service thread stalls the exchange, and the watchdog then ends it.
TEST(RudpLink, ASleepingReaderIsWokenForEveryPacket) {
  LinkPair pair;
  pair.start(0);
  uint8_t in[33];
  EXPECT_FALSE(pair.link->waitReadable(20));
  constexpr uint32_t TRIPS = 1000;
  std::thread echo([&] {
    for (uint32_t i = 0; i < 2 * TRIPS; ++i) {
      const auto packet = pair.bare->next(60000);
      if (packet.empty() || !pair.bare->send(packet.data(), packet.size())) return;
    }
  });
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    if (!eventually([&] { return done.load(); }, 120000)) pair.link->close();
  });
  uint32_t trips = 0;
  for (; trips < 2 * TRIPS; ++trips) {
    const auto out = pattern(sizeof in, trips);
    if (pair.link->sendPacket(out.data(), out.size()) != static_cast<int>(sizeof in)) break;
    int r;
    if (trips < TRIPS) {
      r = pair.link->receivePacket(in, sizeof in);
    } else {
      if (!pair.link->waitReadable(60000)) break;
      r = pair.link->tryReceivePacket(in, sizeof in);
    }
    if (r != static_cast<int>(sizeof in) || std::vector<uint8_t>(in, in + sizeof in) != out) break;
  }
  done = true;
  watchdog.join();
  pair.link->close();
  echo.join();
  EXPECT_EQ(trips, 2 * TRIPS);
}

TEST(RudpLink, TrafficBothWaysWhileTheServiceThreadRuns) {
  LinkPair pair;
  pair.start(1);
  constexpr uint32_t COUNT = 200;
  std::thread linkWriter([&] {
    for (uint32_t i = 0; i < COUNT; ++i) {
      const auto chunk = pattern(CHUNK, i);
      ASSERT_EQ(pair.link->sendPacket(chunk.data(), chunk.size()), static_cast<int>(CHUNK));
    }
  });
  std::thread bareWriter([&] {
    for (uint32_t i = 0; i < COUNT; ++i) {
      const auto chunk = pattern(CHUNK, 1000 + i);
      ASSERT_TRUE(pair.bare->send(chunk.data(), chunk.size()));
    }
  });
  std::vector<uint8_t> in(CHUNK);
  for (uint32_t i = 0; i < COUNT; ++i) {
    ASSERT_EQ(pair.link->receivePacket(in.data(), in.size()), static_cast<int>(CHUNK));
    ASSERT_EQ(in, pattern(CHUNK, 1000 + i));
    ASSERT_EQ(pair.bare->next(60000), pattern(CHUNK, i));
  }
  linkWriter.join();
  bareWriter.join();

  // close while a writer streams and a reader waits.
  std::atomic<int> readResult{99}, writeResult{99};
  std::thread reader([&] { readResult = pair.link->receivePacket(in.data(), 8); });
  std::thread writer([&] {
    const auto chunk = pattern(CHUNK, 5);
    int r;
    while ((r = pair.link->sendPacket(chunk.data(), chunk.size())) > 0) {
    }
    writeResult = r;
  });
  eventually([&] { return pair.link->outstandingBytes() > 0; });
  pair.link->close();
  reader.join();
  writer.join();
  EXPECT_EQ(readResult, 0);
  EXPECT_EQ(writeResult, 0);
}

}  // namespace
}  // namespace tw
