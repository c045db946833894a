/*
 * Checks the event bus: its id table, the pipe's rules for which event may carry which payload,
 * and delivery from a posting thread to the bound handlers. Posting only queues an event; handlers
 * run on the test's thread when it pumps, which is why each test posts, pumps and then looks at
 * what was recorded. The newest binding runs first, and an event goes on to older ones only if the
 * handler passes it on. Handlers here are mostly local objects, so a test unbinds them before they
 * go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wx/log.h>

#include "tests/support/gtest_wx.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/pipe_values.h"
#include "common/request_wait.h"
#include "tests/support/bus_collector.h"
#include "tests/support/pump.h"

namespace tw {
namespace {

using test::BusCollector;
using test::pumpUntil;

struct Sample {
  int value = 0;
  std::string text;
};

// Captures wx log lines for the duration of a test.
class LogCapture : public wxLog {
 public:
  // Becomes the active log target and keeps the former one, which the destructor puts back;
  // captures therefore have to end in the reverse order of their start.
  LogCapture() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogCapture() override { wxLog::SetActiveTarget(previous_); }
  std::vector<wxString> lines;

 protected:
  // Overriding at this level receives the bare message without time stamp or level prefix, so
  // tests can compare the exact text.
  void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override {
    lines.push_back(msg);
  }

 private:
  wxLog* previous_;
};

TEST(BusIds, TableHoldsTheNinetySixNamedIdsInOrder) {
  std::size_t count = 0;
  const BusIdInfo* table = busIdTable(&count);
  ASSERT_EQ(count, 96u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    // Strictly rising ids also rule out duplicates.
    if (i > 0) {
      EXPECT_LT(table[i - 1].id, table[i].id);
    }
    // The insert reports false for a name already in the set, so a name used twice fails here.
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
    // Compares addresses: the lookup must return the table's own entry, not a copy.
    EXPECT_EQ(busIdInfo(table[i].id), &table[i]);
  }
  // Gaps inside the table and values outside it have no entry, and the lookup answers null instead
  // of a neighbour.
  for (int unused : {0, 9, 11, 19, 30, 69, 70, 97, 98, 105, -1}) {
    EXPECT_EQ(busIdInfo(unused), nullptr) << unused;
  }
  EXPECT_STREQ(busIdName(11), "bus id 11");

  struct Row {
    int id;
    const char* name;
    const char* payload;
    PassOn passOn;
  };
  const Row rows[] = {
      {BUS_PORT_POWER_REQUEST, "BUS_PORT_POWER_REQUEST", "PortPowerControlPayload", PassOn::All},
      {BUS_SET_TREE_ROOT_LABEL, "BUS_SET_TREE_ROOT_LABEL", "event text", PassOn::One},
      {BUS_SERVER_FOUND, "BUS_SERVER_FOUND", "LookupStateChangePayload", PassOn::One},
      {BUS_CLOSE_CONNECTION, "BUS_CLOSE_CONNECTION", "event integer", PassOn::All},
      {BUS_USE_DEVICE, "BUS_USE_DEVICE", "QualifiedAddressPayload", PassOn::One},
      {BUS_LIST_REVERSE_CLIENTS, "BUS_LIST_REVERSE_CLIENTS", "StringPayload", PassOn::Own},
      {BUS_IPC_REQUEST, "BUS_IPC_REQUEST", "IPCRequestPayload", PassOn::All},
      {BUS_CREATE_PROTOCOL_HANDLER, "BUS_CREATE_PROTOCOL_HANDLER", "event integer", PassOn::Own},
      {BUS_DISABLE_SERVER_RENDEZVOUS, "BUS_DISABLE_SERVER_RENDEZVOUS", "none", PassOn::One},
      {BUS_UNIGNORE_DEVICE, "BUS_UNIGNORE_DEVICE", "AddressConnIdStringPayload", PassOn::Own},
  };
  for (const Row& row : rows) {
    const BusIdInfo* info = busIdInfo(row.id);
    ASSERT_NE(info, nullptr) << row.name;
    EXPECT_STREQ(info->name, row.name);
    EXPECT_STREQ(info->payload, row.payload) << row.name;
    EXPECT_EQ(info->passOn, row.passOn) << row.name;
  }
}

// The pipe's "EVT" accepts exactly the relayed user actions, each with the
// payload class the bus table gives its id.
TEST(BusIds, PipeEventsAcceptOnlyTheRelayedPairs) {
  // Ids absent from this map must be refused with every root name, including those the bus table
  // knows.
  const std::map<int, std::string> accepted = {
      {10, "none"},
      {17, "QualifiedAddressPayload"},
      {18, "RenameServerPayload"},
      {21, "HostPortPayload"},
      {22, "HostPortPayload"},
      {23, "StringPayload"},
      {24, "StringPayload"},
      {25, "SetDeviceNicknamePayload"},
      {26, "AddressConnIdStringPayload"},
      {37, "none"},
      {38, "none"},
      {43, "none"},
      {48, "none"},
      {49, "none"},
      {50, "ToggleAutoUsePayload"},
      {51, "ToggleAutoUsePayload"},
      {52, "ToggleAutoUsePayload"},
      {53, "ToggleAutoUsePayload"},
      {54, "QualifiedAddressPayload"},
      {55, "QualifiedAddressPayload"},
      {57, "QualifiedAddressPayload"},
      {58, "QualifiedAddressPayload"},
      {59, "QualifiedAddressPayload"},
      {60, "none"},
      {61, "none"},
      {63, "StringPayload"},
      {73, "IgnoreDevicePayload"},
      {75, "ReversePayload"},
      {76, "ReversePayload"},
      {77, "StringPayload"},
      {81, "AddressConnIdStringPayload"},
      {82, "AddressConnIdStringPayload"},
      {84, "AddressConnIdStringPayload"},
      {87, "none"},
      {88, "none"},
  };
  const char* const roots[] = {"QualifiedAddressPayload", "StringPayload", "IgnoreDevicePayload",
                               "AddressConnIdStringPayload", "SetDeviceNicknamePayload", "ToggleAutoUsePayload",
                               "RenameServerPayload", "HostPortPayload", "ReversePayload",
                               "ToggleSkyreachPayload",  // not relayed: reads as no payload
                               "x", ""};
  // Runs past both ends of the accepted ids, so negative and too large ids are tried as well.
  for (int id = -2; id <= 110; ++id) {
    auto it = accepted.find(id);
    for (const char* root : roots) {
      const bool isClass = makeEvtPayload(root) != nullptr;
      // A root name that makes no payload counts as "none". So id 10 accepts "x", while id 58
      // refuses it because it needs a QualifiedAddressPayload.
      const std::string payload = isClass ? root : "none";
      const bool expected = it != accepted.end() && it->second == payload;
      EXPECT_EQ(evtAccepts(id, root), expected) << id << " " << root;
    }
    if (it != accepted.end()) {
      ASSERT_NE(busIdInfo(id), nullptr) << id;
      // The pipe's rule and the bus table are kept separately, so a payload class changed in one
      // must be changed in the other.
      EXPECT_EQ(busIdInfo(id)->payload, it->second) << id;
    }
  }
  // A null root also means no payload: refused for 58, which needs a class, and accepted for 87,
  // which takes none.
  EXPECT_FALSE(evtAccepts(58, nullptr));
  EXPECT_TRUE(evtAccepts(87, nullptr));
}

TEST(PipeValues, NumbersAndFlags) {
  // Leading blanks are skipped, one sign directly before the digits is taken, and reading stops at
  // the first other character. Values out of range are clamped, not wrapped: 4294967354 is 2^32 +
  // 58, and wrapping would turn it into the valid id 58.
  struct Number {
    const char* text;
    int32_t value;
  } numbers[] = {
      {"12", 12},          {"12abc", 12},         {" \t-5", -5},        {"+7", 7},
      {"abc", 0},          {"", 0},               {"-", 0},              {"- 5", 0},
      {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"99999999999", INT32_MAX},
      {"4294967354", INT32_MAX}, {"-2147483648", INT32_MIN}, {"-99999999999", INT32_MIN},
      {"\xd9\xa3", 0},  // an Arabic-Indic digit is no digit here
  };
  for (const Number& n : numbers) EXPECT_EQ(pipeNumber(wxString::FromUTF8(n.text)), n.value) << n.text;
  // A flag is compared as a whole, ignoring case only; blanks are not trimmed, so " 1" and "TRUE "
  // are false.
  struct Flag {
    const char* text;
    bool value;
  } flags[] = {{"1", true},  {"TRUE", true},  {"true", true},  {"tRuE", true}, {"0", false}, {"", false},
               {" 1", false}, {"TRUE ", false}, {"yes", false}, {"01", false}, {"2", false}};
  for (const Flag& f : flags) EXPECT_EQ(pipeBool(f.text), f.value) << f.text;
}

TEST(Bus, EventsFromAWorkerArriveInPostingOrder) {
  BusCollector<Sample> got(BUS_USE_DEVICE);
  // Being constexpr, it can be used in the worker's lambda without a capture.
  constexpr int kCount = 1000;
  std::thread worker([] {
    for (int i = 0; i < kCount; ++i) {
      // Rotates through the three ways of posting, to show that payload, integer and text events
      // share one order.
      if (i % 3 == 0) {
        busPost(BUS_USE_DEVICE, Sample{i, "n" + std::to_string(i)});
      } else if (i % 3 == 1) {
        busPostInt(BUS_USE_DEVICE, i);
      } else {
        busPostText(BUS_USE_DEVICE, wxString::Format("%d", i));
      }
    }
  });
  // The handlers run here while the worker may still be posting, so the loop pumps until the count
  // is reached and not just until the queue is empty.
  ASSERT_TRUE(pumpUntil([&] { return got.size() == kCount; }, 20000));
  worker.join();
  for (int i = 0; i < kCount; ++i) {
    const auto& r = got.at(i);
    if (i % 3 == 0) {
      ASSERT_TRUE(r.payload) << i;
      EXPECT_EQ(r.payload->value, i);
      EXPECT_EQ(r.payload->text, "n" + std::to_string(i));
    } else if (i % 3 == 1) {
      EXPECT_FALSE(r.payload);
      EXPECT_EQ(r.integer, i);
    } else {
      EXPECT_EQ(r.text, wxString::Format("%d", i));
    }
  }
}

// A binder that records the order of calls and passes on or not as told.
struct Recorder {
  std::vector<std::string>* calls;
  std::string name;
  bool passes;
  void onEvent(BusEvent& evt) {
    calls->push_back(name);
    // Without this call the event counts as consumed, and older bindings do not see it.
    if (passes) passOn(evt);
  }
};

TEST(Bus, NewestBoundHandlerRunsFirstAndAConsumerEndsDelivery) {
  std::vector<std::string> calls;
  Recorder first{&calls, "first", true};
  Recorder second{&calls, "second", false};
  Recorder third{&calls, "third", true};
  busBind(BUS_SHOW_ABOUT, &first, &Recorder::onEvent);
  busBind(BUS_SHOW_ABOUT, &second, &Recorder::onEvent);
  busBind(BUS_SHOW_ABOUT, &third, &Recorder::onEvent);

  busPost(BUS_SHOW_ABOUT);
  test::pumpPending();
  // "first" is missing because the second recorder consumed the event.
  EXPECT_EQ(calls, (std::vector<std::string>{"third", "second"}));

  // Unbinding the consumer lets the event reach the earliest binder.
  EXPECT_TRUE(busUnbind(BUS_SHOW_ABOUT, &second, &Recorder::onEvent));
  calls.clear();
  busPost(BUS_SHOW_ABOUT);
  test::pumpPending();
  EXPECT_EQ(calls, (std::vector<std::string>{"third", "first"}));

  busUnbind(BUS_SHOW_ABOUT, &first, &Recorder::onEvent);
  busUnbind(BUS_SHOW_ABOUT, &third, &Recorder::onEvent);
  // Unbinding what is no longer bound returns false and does no harm to other bindings.
  EXPECT_FALSE(busUnbind(BUS_SHOW_ABOUT, &third, &Recorder::onEvent));
}

// A scoped binding sees events until released, and a handler may release
// its own binding while it runs (a dialog that ends on an answer).
TEST(Bus, ScopedBindingLastsUntilReleasedEvenFromItsOwnHandler) {
  // Trace: event 7 reaches the inner handler, which logs, releases itself and passes on to the
  // outer one; event 8 finds only the outer one.
  std::vector<std::string> seen;
  {
    ScopedBusBinding outer(BUS_IGNORED_DEVICES_LIST, [&](BusEvent& e) {
      seen.push_back("outer " + std::to_string(e.GetInt()));
      passOn(e);
    });
    ScopedBusBinding inner;
    inner.bind(BUS_IGNORED_DEVICES_LIST, [&](BusEvent& e) {
      seen.push_back("inner " + std::string(e.GetString().utf8_str()));
      // The handler goes on using the event after this, which works because the event does not
      // belong to the binding.
      inner.release();
      passOn(e);
    });
    busPostIntText(BUS_IGNORED_DEVICES_LIST, 7, "4d8/101");
    busPostIntText(BUS_IGNORED_DEVICES_LIST, 8, "x");
    test::pumpPending();
    EXPECT_FALSE(inner.bound());
    EXPECT_TRUE(outer.bound());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"inner 4d8/101", "outer 7", "outer 8"}));
  // Both gone with their scope: nothing is called any more.
  busPostIntText(BUS_IGNORED_DEVICES_LIST, 9, "y");
  test::pumpPending();
  EXPECT_EQ(seen.size(), 3u);
}

// A connection-like binder for the two connection-addressed rules.
struct ConnectionBinder {
  int connectionId;
  std::vector<std::string>* log;

  // "own": acts on and consumes its own event, passes on the others.
  void onUnignore(BusEvent& evt) {
    const auto p = payloadAs<Sample>(evt);
    // A missing or foreign payload is treated like another connection's event: it is passed on,
    // not consumed.
    if (!p || p->value != connectionId) {
      log->push_back("pass " + std::to_string(connectionId));
      passOn(evt);
      return;
    }
    log->push_back("send " + std::to_string(connectionId));
  }
  // "all": every connection sees it; only the addressed one (or all on -1) acts.
  void onClose(BusEvent& evt) {
    // This only marks the event; the next handler runs after this one returns. That is why the log
    // shows "close 2" before "close 1" although passing on comes first.
    passOn(evt);
    if (evt.GetInt() == -1 || evt.GetInt() == connectionId) {
      log->push_back("close " + std::to_string(connectionId));
    } else {
      log->push_back("keep " + std::to_string(connectionId));
    }
  }
};

TEST(Bus, OwnRuleStopsAtTheAddressedConnection) {
  std::vector<std::string> log;
  ConnectionBinder one{1, &log}, two{2, &log};
  busBind(BUS_UNIGNORE_DEVICE, &one, &ConnectionBinder::onUnignore);
  busBind(BUS_UNIGNORE_DEVICE, &two, &ConnectionBinder::onUnignore);

  busPost(BUS_UNIGNORE_DEVICE, Sample{1, ""});
  test::pumpPending();
  // The second binder is newer, so it is asked first, finds another id and passes on.
  EXPECT_EQ(log, (std::vector<std::string>{"pass 2", "send 1"}));

  log.clear();
  busPost(BUS_UNIGNORE_DEVICE, Sample{2, ""});
  test::pumpPending();
  // The newer binder is the addressed one and consumes the event, so the first leaves no entry.
  EXPECT_EQ(log, (std::vector<std::string>{"send 2"}));

  busUnbind(BUS_UNIGNORE_DEVICE, &one, &ConnectionBinder::onUnignore);
  busUnbind(BUS_UNIGNORE_DEVICE, &two, &ConnectionBinder::onUnignore);
}

TEST(Bus, CloseConnectionReachesEveryConnection) {
  std::vector<std::string> log;
  ConnectionBinder one{1, &log}, two{2, &log};
  busBind(BUS_CLOSE_CONNECTION, &one, &ConnectionBinder::onClose);
  busBind(BUS_CLOSE_CONNECTION, &two, &ConnectionBinder::onClose);

  busPostInt(BUS_CLOSE_CONNECTION, -1);
  test::pumpPending();
  EXPECT_EQ(log, (std::vector<std::string>{"close 2", "close 1"}));

  log.clear();
  busPostInt(BUS_CLOSE_CONNECTION, 1);
  test::pumpPending();
  // Both handlers see the event, but only the one with the matching id closes.
  EXPECT_EQ(log, (std::vector<std::string>{"keep 2", "close 1"}));

  busUnbind(BUS_CLOSE_CONNECTION, &one, &ConnectionBinder::onClose);
  busUnbind(BUS_CLOSE_CONNECTION, &two, &ConnectionBinder::onClose);
}

TEST(Bus, UnusedIdFindsNoHandler) {
  BusCollector<> other(BUS_SHOW_ABOUT);
  // Id 11 has no entry in the table. Events keep their order, so once the following one has
  // arrived, this one has already been handled without effect.
  busPost(11, Sample{5, "x"});
  busPost(BUS_SHOW_ABOUT);
  ASSERT_TRUE(pumpUntil([&] { return other.size() == 1; }));
  EXPECT_EQ(other.size(), 1u);
}

TEST(Bus, PosterMayChangeItsValueAtOnce) {
  BusCollector<Sample> got(BUS_TRACE_COMMAND);
  Sample value{1, "before"};
  busPost(BUS_TRACE_COMMAND, value);
  // The event is still queued here, so the old values checked below prove that posting copied
  // them.
  value.value = 2;
  value.text = "after";
  wxString text = "before";
  busPostText(BUS_TRACE_COMMAND, text);
  text = "after";
  ASSERT_TRUE(pumpUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got.at(0).payload->value, 1);
  EXPECT_EQ(got.at(0).payload->text, "before");
  EXPECT_EQ(got.at(1).text, "before");
}

TEST(Bus, WrongPayloadClassReadsAsNothing) {
  struct Other {
    double x = 1.5;
  };
  BusEvent evt(BUS_USE_DEVICE);
  // An event without a payload and one with another class both give an empty result, never a
  // reinterpreted object.
  EXPECT_FALSE(payloadAs<Sample>(evt));
  evt.setPayload(Other{});
  EXPECT_FALSE(payloadAs<Sample>(evt));
  ASSERT_TRUE(payloadAs<Other>(evt));

  LogCapture capture;
  // Unlike payloadAs, this logs the mismatch and marks the event as skipped, so other handlers
  // still get it.
  EXPECT_FALSE(requirePayload<Sample>(evt));
  EXPECT_TRUE(evt.GetSkipped());
  wxLog::FlushActive();
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].Find("BUS_USE_DEVICE (58)"), wxNOT_FOUND) << capture.lines[0];
}

// Handlers that read the class the table names for their id, as the real ones
// do; the pipe's event command can post any id with any pipe class or none.
struct StrictHandlers {
  int read = 0;
  int refused = 0;
  // Each payload class makes its own member function, so unbinding must name the same class as
  // binding.
  template <class T>
  void onEvent(BusEvent& evt) {
    if (auto p = requirePayload<T>(evt)) {
      ++read;
    } else {
      ++refused;
    }
  }
};

TEST(Bus, MismatchedPayloadsAreNeverReadAsTheExpectedClass) {
  StrictHandlers h;
  busBind(BUS_USE_DEVICE, &h, &StrictHandlers::onEvent<QualifiedAddressPayload>);
  busBind(BUS_IPC_REQUEST, &h, &StrictHandlers::onEvent<IPCRequestPayload>);
  busBind(BUS_SERVER_FOUND, &h, &StrictHandlers::onEvent<LookupStateChangePayload>);
  busBind(BUS_GET_KEY_PASSWORD, &h, &StrictHandlers::onEvent<GetPasswordPayload>);
  LogCapture capture;

  // Five posts carry a wrong class or none: a text for a device address, nothing for an IPC
  // request, an address for a lookup change, and two foreign classes for a password request.
  StringPayload text;
  text.string = "58";
  busPost(BUS_USE_DEVICE, text);
  busPost(BUS_IPC_REQUEST);
  busPost(BUS_SERVER_FOUND, QualifiedAddressPayload(1, 2));
  busPost(BUS_GET_KEY_PASSWORD, QualifiedAddressPayload(3, 4));
  busPostSerializable(BUS_GET_KEY_PASSWORD, AddressConnIdStringPayload(5, 6, "x"));
  // The right class still gets through.
  busPost(BUS_USE_DEVICE, QualifiedAddressPayload(7, 3));
  test::pumpPending();
  wxLog::FlushActive();

  EXPECT_EQ(h.refused, 5);
  EXPECT_EQ(h.read, 1);
  // One log line for each refusal; the event that was read adds none.
  EXPECT_EQ(capture.lines.size(), 5u);
  busUnbind(BUS_USE_DEVICE, &h, &StrictHandlers::onEvent<QualifiedAddressPayload>);
  busUnbind(BUS_IPC_REQUEST, &h, &StrictHandlers::onEvent<IPCRequestPayload>);
  busUnbind(BUS_SERVER_FOUND, &h, &StrictHandlers::onEvent<LookupStateChangePayload>);
  busUnbind(BUS_GET_KEY_PASSWORD, &h, &StrictHandlers::onEvent<GetPasswordPayload>);
}

TEST(Bus, PipePayloadKnownByItsBaseIsPostedAsItsOwnClass) {
  BusCollector<QualifiedAddressPayload> got(BUS_USE_DEVICE);
  // The pointer has the base type, as when a payload is made from a name at run time. The post has
  // to carry the object's real class, or the collector would find no QualifiedAddressPayload.
  std::unique_ptr<SerializablePayload> payload = std::make_unique<QualifiedAddressPayload>();
  ASSERT_TRUE(payload->deserialize("<QualifiedAddressPayload eventId=\"58\" address=\"7\" connectionId=\"3\"/>"));
  busPostSerializable(BUS_USE_DEVICE, *payload);
  ASSERT_TRUE(pumpUntil([&] { return got.size() == 1; }));
  ASSERT_TRUE(got.at(0).payload);
  EXPECT_EQ(got.at(0).payload->address, 7u);
  EXPECT_EQ(got.at(0).payload->connectionId, 3);
}

TEST(Bus, CloneCopiesThePayload) {
  BusEvent evt(BUS_TRACE_COMMAND);
  evt.setPayload(Sample{3, "three"});
  evt.SetString("text");
  std::unique_ptr<wxEvent> copy(evt.Clone());
  // Shows that the clone is a full BusEvent; a copy of only a base part would have lost the
  // payload.
  auto* bus = dynamic_cast<BusEvent*>(copy.get());
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(payloadAs<Sample>(*bus)->text, "three");
  EXPECT_EQ(bus->GetString(), "text");
  EXPECT_EQ(bus->GetId(), BUS_TRACE_COMMAND);
}

TEST(Bus, PostingWithoutApplicationLogsAndFrees) {
  LogCapture capture;
  wxAppConsole* app = wxAppConsole::GetInstance();
  // With no application object there is no queue to post to. The instance is put back before the
  // assertion below, which could leave the test early.
  wxAppConsole::SetInstance(nullptr);
  busPost(BUS_USE_DEVICE, Sample{1, "lost"});
  busPostInt(BUS_CLOSE_CONNECTION, 1);
  wxAppConsole::SetInstance(app);
  wxLog::FlushActive();
  // Each of the two posts reports its own loss.
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0], "need an object to queue event for");
}

TEST(Bus, RequestWaitWakesTheWorkerOnAnswerAndOnCancel) {
  struct Ask {
    // Only a pointer travels in the event. The wait object lives on the worker's stack and stays
    // valid because the worker is blocked in wait() until the handler ends the request.
    RequestWait<wxString>* wait;
  };
  struct Asker {
    bool answer;
    void onAsk(BusEvent& evt) {
      auto p = requirePayload<Ask>(evt);
      if (!p) return;
      if (answer) {
        p->wait->complete("secret");
      } else {
        // Ends the request without a value, so the worker's wait() returns an empty string.
        p->wait->finish();
      }
    }
  };
  for (bool answer : {true, false}) {
    Asker asker{answer};
    busBind(BUS_GET_KEY_PASSWORD, &asker, &Asker::onAsk);
    // Atomic because this thread polls it while the worker runs; "got" needs no such care, as it
    // is read only after the join.
    std::atomic<bool> woke{false};
    wxString got = "unset";
    std::thread worker([&] {
      RequestWait<wxString> wait;
      busPost(BUS_GET_KEY_PASSWORD, Ask{&wait});
      got = wait.wait();
      woke = true;
    });
    // The handler that wakes the worker runs on this thread, so pumping has to come before the
    // join; joining first would block both threads for good.
    EXPECT_TRUE(pumpUntil([&] { return woke.load(); }));
    worker.join();
    EXPECT_EQ(got, answer ? "secret" : "");
    busUnbind(BUS_GET_KEY_PASSWORD, &asker, &Asker::onAsk);
  }
}

}  // namespace
}  // namespace tw
