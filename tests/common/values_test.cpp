/*
 * Checks who owns what when values travel over the bus, and how a blocked thread gets its answer.
 * Worker threads post events, and the test thread pumps the queue, which runs the bound handlers.
 * Objects and sockets travel in shared holders: whoever takes the content owns it, otherwise the
 * last holder releases it. In the request tests the pumping must come before the join, because the
 * worker waits for a handler that runs in the pump. Handlers are unbound before their target goes
 * out of scope.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "tests/support/gtest_wx.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/hand_over.h"
#include "link/connection_state.h"
#include "tests/support/pump.h"

namespace tw {
namespace {

TEST(Values, CopiedByteBuffersOutliveTheirSource) {
  auto source = std::make_unique<EncryptedRequest>();
  source->data = {1, 2, 3, 4, 5};
  source->connectionId = 9;
  EncryptedRequest copy(*source);
  EncryptedRequest assigned;
  assigned = *source;
  // Freed before the copies are read: a copy that still pointed into the source's buffer would now
  // read released memory.
  source.reset();
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy.data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(assigned.data[4], 5);
  EXPECT_EQ(assigned.connectionId, 9u);

  StartServerAdminPayload admin;
  // 300 is more than one byte can count, so a size cut to 8 bits would show up as 44.
  admin.data.assign(300, 0xab);
  RemoteExecResponse response;
  response.data = admin.data;
  EXPECT_EQ(admin.size(), 300);
  EXPECT_EQ(response.size(), 300u);
}

// The counter is static because the object is gone when the test looks; each part of the test sets
// it back to 0 first.
struct Counted {
  static int deleted;
  ~Counted() { ++deleted; }
};
int Counted::deleted = 0;

struct Found {
  HandOver<Counted> object;
};

struct Taker {
  Counted* taken = nullptr;
  void onFound(BusEvent& evt) {
    // take() hands over a bare pointer, so from here the receiver has to delete the object. An
    // event without this payload leaves the pointer null.
    if (auto p = requirePayload<Found>(evt)) taken = p->object.take();
  }
};

TEST(Values, HandedOverObjectIsFreedOnceWhenNobodyTakesIt) {
  Counted::deleted = 0;
  // Posted from a worker like a lookup service does; nobody binds the id.
  std::thread([] { busPost(BUS_SERVER_FOUND, Found{HandOver<Counted>(new Counted)}); }).join();
  // The worker has been joined, so its event is already queued and one pump delivers and destroys
  // it.
  test::pumpPending();
  EXPECT_EQ(Counted::deleted, 1);

  // A handler takes it: the event's copies never delete it.
  Counted::deleted = 0;
  Taker taker;
  busBind(BUS_SERVER_FOUND, &taker, &Taker::onFound);
  std::thread([] { busPost(BUS_SERVER_FOUND, Found{HandOver<Counted>(new Counted)}); }).join();
  test::pumpPending();
  busUnbind(BUS_SERVER_FOUND, &taker, &Taker::onFound);
  ASSERT_NE(taker.taken, nullptr);
  EXPECT_EQ(Counted::deleted, 0);
  delete taker.taken;
  EXPECT_EQ(Counted::deleted, 1);

  // Clones share the holder: the last of them frees it.
  Counted::deleted = 0;
  auto* evt = new BusEvent(BUS_SERVER_FOUND);
  evt->setPayload(Found{HandOver<Counted>(new Counted)});
  std::unique_ptr<wxEvent> clone(evt->Clone());
  delete evt;
  EXPECT_EQ(Counted::deleted, 0);
  clone.reset();
  EXPECT_EQ(Counted::deleted, 1);

  LookupStateChangePayload empty;
  // A holder that was never given an object yields null, so a handler can call take() without
  // asking first.
  EXPECT_EQ(empty.transport.take(), nullptr);
}

TEST(Values, HandedOverSocketIsClosedUnlessTaken) {
  for (bool take : {false, true}) {
    int fds[2];
    // One end goes into the payload; the other stays with the test as a witness of whether the
    // first was closed.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int taken = -1;
    {
      SkyreachRendezvousConnectionAvailablePayload p;
      p.socket = SocketHandOver(fds[0]);
      SkyreachRendezvousConnectionAvailablePayload copy = p;
      if (take) taken = copy.socket.take();
      // The socket was taken from the copy, yet the original is empty as well: both share one
      // holder, so two receivers cannot get the same descriptor.
      EXPECT_EQ(p.socket.peek(), take ? -1 : fds[0]);
    }
    char c;
    // The peer sees end-of-file exactly when the socket was closed.
    const ssize_t n = recv(fds[1], &c, 1, MSG_DONTWAIT);
    // recv returns 0 at end-of-file, but -1 while the other end is open and has sent nothing. A
    // taken socket belongs to the test, which has to close it.
    if (take) {
      EXPECT_EQ(taken, fds[0]);
      EXPECT_EQ(n, -1);
      close(taken);
    } else {
      EXPECT_EQ(n, 0);
    }
    close(fds[1]);
  }
}

TEST(Values, CancelledKeyPasswordRequestWakesTheWaiterEmpty) {
  struct Asker {
    bool ok;
    void onAsk(BusEvent& evt) {
      auto p = requirePayload<GetPasswordPayload>(evt);
      if (!p) return;
      if (ok) {
        p->reply("pw");
      } else {
        p->cancel();
      }
    }
  };
  for (bool ok : {true, false}) {
    Asker asker{ok};
    busBind(BUS_GET_KEY_PASSWORD, &asker, &Asker::onAsk);
    std::atomic<bool> woke{false};
    // Differs from both expected answers, so a wait that returned without delivering anything
    // would be noticed.
    wxString answer = "unset";
    std::thread transport([&] {
      // Lives on the worker's stack and stays there until wait() has returned, that is, until the
      // handler has replied or cancelled.
      RequestWait<wxString> wait;
      busPost(BUS_GET_KEY_PASSWORD,
              GetPasswordPayload("Enter the SSL certificate password:", wait));
      answer = wait.wait();
      woke = true;
    });
    EXPECT_TRUE(test::pumpUntil([&] { return woke.load(); }));
    transport.join();
    // Read after the join, so the worker has finished writing it.
    EXPECT_EQ(answer, ok ? "pw" : "");
    busUnbind(BUS_GET_KEY_PASSWORD, &asker, &Asker::onAsk);
  }
}

TEST(Values, PipeRequestGetsItsReply) {
  struct Interpreter {
    void onRequest(BusEvent& evt) {
      passOn(evt);
      if (auto p = payloadAs<IPCRequestPayload>(evt)) p->reply("OK " + p->request);
    }
  } interpreter;
  busBind(BUS_IPC_REQUEST, &interpreter, &Interpreter::onRequest);
  std::atomic<bool> woke{false};
  wxString reply;
  std::thread pipe([&] {
    std::mutex mutex;
    std::condition_variable condition;
    SyncClass sync;
    sync.mutex = &mutex;
    sync.condition = &condition;
    IPCRequestPayload request;
    // The payload carries a pointer, so copies made by the bus still lead to this one object,
    // where the reply is read. It and the mutex must outlive the wait.
    request.sync = &sync;
    request.request = "IS SERVICE";
    // Locked before the post and released inside wait. The check of sync.done covers a reply that
    // is there before the wait begins, and wakeups without a reply.
    std::unique_lock<std::mutex> lock(mutex);
    busPost(BUS_IPC_REQUEST, request);
    condition.wait(lock, [&] { return sync.done; });
    reply = sync.reply;
    woke = true;
  });
  EXPECT_TRUE(test::pumpUntil([&] { return woke.load(); }));
  pipe.join();
  EXPECT_EQ(reply, "OK IS SERVICE");
  busUnbind(BUS_IPC_REQUEST, &interpreter, &Interpreter::onRequest);
}

TEST(Values, ConnectionStateKeepsTheLatestEvent) {
  ConnectionState state;
  EXPECT_EQ(state.latestEvent, nullptr);
  ConnectionEvent first;
  first.state = ConnectionEvent::kConnecting;
  state.storeEvent(first);
  first.state = ConnectionEvent::kLinkUp;  // the stored copy is the state's own
  EXPECT_EQ(state.latestEvent->state, ConnectionEvent::kConnecting);
  ConnectionEvent second;
  second.state = 3;
  state.storeEvent(second);
  EXPECT_TRUE(state.latestEvent->isLinkUp());
  DeviceEvent d;
  d.address = 5;
  state.devices.push_front(d);
  ASSERT_NE(state.findDevice(5), nullptr);
  // An address that no stored device has gives null, not some neighbouring entry.
  EXPECT_EQ(state.findDevice(6), nullptr);
}

}  // namespace
}  // namespace tw
