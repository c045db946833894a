// Requests from other threads: the hand-over to the main thread, the waits of
// "USE", "STOP USING" and "LIST REVERSE", the socket in front of them, and a
// stop while callers wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc.h"
#include "tests/control/ipc_fixture.h"
#include "tests/support/raw_socket.h"

using namespace tw;
using namespace tw::test;
using Clock = std::chrono::steady_clock;

namespace {

class IpcWaitsTest : public IpcWorld {
 protected:
  void SetUp() override {
    IpcWorld::SetUp();
    addServer(1, "hub", "Hub");
    addDevice(1, 5, "Scanner");
    addDevice(1, 6, "Printer");
  }

  // The request on its own thread while this thread runs the bus.
  std::future<std::string> ask(const std::string& request) {
    return std::async(std::launch::async, [this, request] {
      return std::string(server->processRequest(wxString::FromUTF8(request.c_str())).utf8_str());
    });
  }
  static bool ready(std::future<std::string>& f) {
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  std::string finish(std::future<std::string>& f) {
    EXPECT_TRUE(pumpUntil([&] { return ready(f); }, 30000));
    return f.get();
  }

  static DeviceEvent report(uint32_t address, uint8_t state, uint8_t boundFill) {
    DeviceEvent d;
    d.connectionId = 1;
    d.address = address;
    d.state = state;
    d.connectionUUID.fill(0x11);
    d.boundConnectionUUID.fill(boundFill);
    return d;
  }
};

}  // namespace

TEST_F(IpcWaitsTest, UseAndStopUsingAnswerOkOnTheMatchingReport) {
  auto use = ask("USE,hub.5");
  ASSERT_TRUE(pumpUntil([&] { return server->pendingWaits() == 1; }));
  busPost(BUS_DEVICE_CHANGED, report(6, 3, 0x11));  // another device
  busPost(BUS_DEVICE_CHANGED, report(5, 1, 0x00));  // not in use yet
  pumpPending();
  EXPECT_FALSE(ready(use));
  busPost(BUS_DEVICE_CHANGED, report(5, 3, 0x11));  // in use by this client
  EXPECT_EQ(finish(use), "OK");

  auto stop = ask("STOP USING,hub.5");
  ASSERT_TRUE(pumpUntil([&] { return server->pendingWaits() == 1; }));
  busPost(BUS_DEVICE_CHANGED, report(5, 3, 0x11));  // still in use
  pumpPending();
  EXPECT_FALSE(ready(stop));
  busPost(BUS_DEVICE_CHANGED, report(5, 1, 0x00));
  EXPECT_EQ(finish(stop), "OK");
  EXPECT_EQ(server->pendingWaits(), 0u);
}

TEST_F(IpcWaitsTest, UseTakenByAnotherClientFailsAfterTheWaitTime) {
  const auto began = Clock::now();
  auto use = ask("USE,hub.5");
  ASSERT_TRUE(pumpUntil([&] { return server->pendingWaits() == 1; }));
  busPost(BUS_DEVICE_CHANGED, report(5, 3, 0x22));  // in use, but not by us
  EXPECT_EQ(finish(use), "FAILED");
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(2900));
  EXPECT_EQ(server->pendingWaits(), 0u);
}

TEST_F(IpcWaitsTest, TwoListReverseRequestsShareOneAnswer) {
  auto first = ask("LIST REVERSE,SER1");
  auto second = ask("LIST REVERSE,SER1");
  ASSERT_TRUE(pumpUntil([&] { return server->pendingWaits() == 2; }));
  busPost(BUS_REVERSE_CLIENTS_LIST, ListReverseClientsAckPayload("ser1", "wrong case"));
  pumpPending();
  EXPECT_FALSE(ready(first));
  busPost(BUS_REVERSE_CLIENTS_LIST, ListReverseClientsAckPayload("SER1", "10.0.0.5:7573\n"));
  EXPECT_EQ(finish(first), "10.0.0.5:7573\n");
  EXPECT_EQ(finish(second), "10.0.0.5:7573\n");
}

TEST_F(IpcWaitsTest, SocketCallersEachGetTheirOwnReply) {
  ASSERT_TRUE(server->start());
  const std::string path = root + "/twclient";
  constexpr int kCallers = 32;
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kCallers; ++i)
    replies.push_back(std::async(std::launch::async, [&path, i] {
      std::string reply, error;
      return platform::sendRequestTo(path, "Q" + std::to_string(i), reply, error) ? reply : error;
    }));
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(finish(replies[i]), "ERROR: Unknown IPC request \"Q" + std::to_string(i) + "\"");

  // An empty reply arrives empty; a report over the limit is refused whole.
  auto empty = std::async(std::launch::async, [&path] {
    std::string reply = "x", error;
    return platform::sendRequestTo(path, "MANUAL HUB LIST", reply, error) ? reply : error;
  });
  EXPECT_EQ(finish(empty), "");
  for (uint32_t a = 100; a < 700; ++a) addDevice(1, a, wxString('p', 250));
  auto big = std::async(std::launch::async, [&path] {
    std::string reply, error;
    return platform::sendRequestTo(path, "LIST", reply, error) ? reply : error;
  });
  const std::string text = finish(big);
  EXPECT_EQ(text.rfind("ERROR: reply too long (", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find(" bytes, at most 131071)"), std::string::npos);
  server->stop();
}

TEST_F(IpcWaitsTest, StopAnswersAWaitingCallerAndCutsAnIdleOne) {
  ASSERT_TRUE(server->start());
  const std::string path = root + "/twclient";
  auto waiter = std::async(std::launch::async, [&path] {
    std::string reply, error;
    return platform::sendRequestTo(path, "USE,hub.5", reply, error) ? reply : error;
  });
  int idle = connectSeqpacket(path);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(pumpUntil([&] { return server->pendingWaits() == 1; }));
  // Until the server has taken the idle caller from the backlog, a stop resets
  // it rather than closing it; wait for both callers to be its own.
  ASSERT_TRUE(pumpUntil([&] { return server->socket()->activeCallers() == 2; }));
  // A report that would complete the wait arrives after stop: too late to be "OK".
  busPost(BUS_DEVICE_CHANGED, report(5, 3, 0x11));

  // The answer is the proof that the stop ended the wait: one left to its
  // slice would answer FAILED. The deadlines are for a loaded machine.
  const auto began = Clock::now();
  server->stop();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "ERROR: client is shutting down");
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);
  ::close(idle);
  EXPECT_EQ(server->pendingWaits(), 0u);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  pumpPending();

  // After stop a request is answered at once, without the bus.
  EXPECT_EQ(server->processRequest("VERSION"), "ERROR: client is shutting down");
}
