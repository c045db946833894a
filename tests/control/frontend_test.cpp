// The service front-end against a scripted service (tools/fakesvc): the
// handshake, the settings and relays over the pipe, the state poller and the
// shutdown order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include <wx/defs.h>

#include "common/bus_values.h"
#include "common/connection_event.h"
#include "common/controller.h"
#include "common/device_event.h"
#include "common/payloads.h"
#include "control/frontend/front_end.h"
#include "platform/process.h"
#include "tests/control/fakesvc_fixture.h"
#include "tests/control/ipc_fixture.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/process_env.h"

namespace tw::test {
namespace {

using Outcome = Handshake::Outcome;

// Converts to UTF-8 whatever the locale, so a text such as "Büro & Co" compares byte for byte with
// a std::string and can be joined into the lines the tests record.
std::string u(const wxString& s) { return std::string(s.utf8_str()); }

// The temporary stream is closed at the end of the statement, so the text has left the stream's
// buffer before a service started next opens the file. An existing file is overwritten.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Base of the tests that need a scripted service, the event bus and a directory of their own
// (root). Tests keep services, pipes and recorders as locals, so these are gone before TearDown
// runs.
class FrontEndTest : public TempWorld {
 protected:
  // The bus is opened after the base fixture is up, and before a test body binds a recorder or
  // posts an event.
  void SetUp() override {
    TempWorld::SetUp();
    BusGuard::instance().open();
  }
  // Events still queued when the test body returns are delivered here, while the base fixture
  // still stands, so that they do not run into its teardown or the next test.
  void TearDown() override {
    pumpPending();
    TempWorld::TearDown();
  }
  // Starts a scripted service in root. EXPECT is used because ASSERT needs a function returning
  // void; a service that is not ready is therefore reported as a failure, and the test still goes
  // on with the object. The caller owns it, and dropping the pointer ends its life.
  std::unique_ptr<FakeSvc> service(const std::vector<std::string>& args) {
    auto svc = std::make_unique<FakeSvc>(root, args);
    EXPECT_TRUE(svc->ready);
    return svc;
  }
  // A send function for a socket name under root that the scripted services do not use, so
  // requests through it fail as they would with no service running.
  PipeSend nobody() { return FakeSvc::sendTo(root + "/nobody.sock"); }
};

// ---- handshake --------------------------------------------------------------

TEST_F(FrontEndTest, HandshakeAcceptsOnlyServicesFrom397) {
  // The part shared by the version notices. What follows depends on the reply: a version that was
  // read is given as "The service is running 3.9.6", while one that could not be read is given in
  // brackets as it was sent.
  const char* upgrade = "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI";
  // The rows pin down how a version is read. Parts compare as numbers, so 3.10.0 passes although
  // it sorts before 3.9.7 as text. Missing parts count as zero: "4" is 4.0.0 and passes, "" is
  // 0.0.0 and does not. Reading a part stops at its first non-digit, so "3x.9y.7z" is 3.9.7 and
  // "abc" is 0.0.0.
  struct Row {
    const char* isService;  // null: no service at all
    const char* version;
    Outcome outcome;
    std::string text;
    long style;
  } rows[] = {
      {nullptr, "", Outcome::Box,
       "The Tarnwell Client service is not currently running.\n\nPlease install/start the service first",
       wxOK | wxICON_WARNING},
      {"FALSE", "5.1.4", Outcome::ShowSent, "", 0},
      {"TRUE", "3.9.7", Outcome::Accept, "", 0},
      {"TRUE", "3.10.0", Outcome::Accept, "", 0},
      {"TRUE", "5.1.4", Outcome::Accept, "", 0},
      {"TRUE", "4", Outcome::Accept, "", 0},
      {"TRUE", "3.9.6", Outcome::Box, std::string(upgrade) + ". The service is running 3.9.6", wxOK | wxICON_ERROR},
      {"TRUE", "2.99.99", Outcome::Box, std::string(upgrade) + ". The service is running 2.99.99",
       wxOK | wxICON_ERROR},
      {"TRUE", "ERROR: x", Outcome::Box, std::string(upgrade) + " (ERROR: x)", wxOK | wxICON_ERROR},
      {"TRUE", "", Outcome::Box, std::string(upgrade) + ". The service is running 0.0.0", wxOK | wxICON_ERROR},
      {"TRUE", "abc", Outcome::Box, std::string(upgrade) + ". The service is running 0.0.0", wxOK | wxICON_ERROR},
      {"TRUE", "3x.9y.7z", Outcome::Accept, "", 0},
      // A version whose number does not fit is unreadable: the notice shows it as sent.
      {"TRUE", "99999999999.0.0", Outcome::Box, std::string(upgrade) + " (99999999999.0.0)", wxOK | wxICON_ERROR},
      {"TRUE", "99999999999999999999.1.1", Outcome::Box, std::string(upgrade) + " (99999999999999999999.1.1)",
       wxOK | wxICON_ERROR},
      {"TRUE", "3.99999999999.7", Outcome::Box, std::string(upgrade) + " (3.99999999999.7)", wxOK | wxICON_ERROR},
  };
  // A fresh service for each row keeps its request log to that row's handshake, which the exact
  // comparison of the log below relies on.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.isService ? row.isService : "(none)") + " " + row.version);
    std::unique_ptr<FakeSvc> svc;
    // With isService null no service is started and svc stays null; the pipe then gets the address
    // nobody answers at.
    if (row.isService)
      svc = service({"--reply", std::string("IS SERVICE=") + row.isService, "--reply",
                     std::string("VERSION=") + row.version, "--reply", "SHOW=OK"});
    PipeApplication pipe(svc ? svc->send() : nobody());
    Handshake h = frontEndHandshake(pipe);
    EXPECT_EQ(h.outcome, row.outcome);
    EXPECT_EQ(u(h.text), row.text);
    EXPECT_EQ(h.style, row.style);
    // A client that answers but is not in the service role is asked to show its window instead.
    // The exact log also proves that its version is not asked for, although a reply to VERSION is
    // scripted.
    if (row.outcome == Outcome::ShowSent) {
      EXPECT_EQ(svc->log(), (std::vector<std::string>{"IS SERVICE", "SHOW"}));
    }
  }
}

// Here the first exchange succeeds and the second gets no answer, so the error comes from the
// client's side of the pipe. That gives a box other than the upgrade notice, which is what an
// "ERROR: x" sent by the service as its version leads to.
TEST_F(FrontEndTest, HandshakeVersionExchangeFailureNamesTheError) {
  auto svc = service({"--reply", "IS SERVICE=TRUE", "--hang", "VERSION"});
  // Sends with a limit of 300 ms of its own, so that the VERSION request left hanging fails soon.
  // The service is captured by reference and must outlive the pipe.
  PipeApplication pipe([&](const std::string& request, std::string& reply, std::string& error) {
    return platform::sendRequestTo(svc->path, request, reply, error, std::chrono::milliseconds(300));
  });
  Handshake h = frontEndHandshake(pipe);
  EXPECT_EQ(h.outcome, Outcome::Box);
  EXPECT_TRUE(h.text.StartsWith(
      "There was an error communicating with the service, please restart the service (ERROR: IPC client"))
      << h.text;
  EXPECT_EQ(h.style, wxOK | wxICON_WARNING);
}

// ---- settings over the pipe ---------------------------------------------------

TEST_F(FrontEndTest, SettingsOperationsSendTheirRequestAndReadTheReply) {
  // A scripted reply is chosen by the start of the request or by the whole of it:
  // CONFIG_WRITE_STRING answers whatever key and value follow, while the two CONFIG_READ_LONG
  // entries differ by key. The first "=" ends the request part, so the peer information comes back
  // as "CN=hub".
  auto svc = service({"--reply", "CONFIG_WRITE_STRING=OK", "--reply", "CONFIG_WRITE_BOOL=OK", "--reply",
                      "CONFIG_WRITE_INT=ERROR: configuration write failed", "--reply", "CONFIG_READ_STRING=hello",
                      "--reply", "CONFIG_READ_LONG,/a,5=42x", "--reply", "CONFIG_READ_LONG,/b,5=-42", "--reply",
                      "CONFIG_READ_INT=-7", "--reply", "CONFIG_READ_BOOL=tRuE", "--reply",
                      "GET_CONNECTION_IP_AS_STRING=10.0.0.9", "--reply", "GET_SSL_PEER_INFO_STRING=CN=hub"});
  // Every row runs against both pipes: this one reaches the scripted service, the next one reaches
  // nothing.
  PipeApplication on(svc->send());
  PipeApplication off(nobody());
  // An operation folds its return value and its output variable into one string, so "1hello" means
  // true with "hello" and "0kept" means false with the variable untouched. The request column
  // fixes the wire form too: a true flag is sent as 1, and connection id -1 goes out as 65535, its
  // value in 16 unsigned bits.
  struct Row {
    const char* request;  // what the service sees
    std::function<std::string(PipeApplication&)> op;
    std::string withService;
    // Without an answer a default passed in is not used: configReadInt("/i", 3) gives 0 and the
    // string read with "d2" gives an empty string. Defaults travel in the request, and it is the
    // service that applies them.
    std::string without;
  } rows[] = {
      {"CONFIG_WRITE_STRING,/General/Name,a b", [](PipeApplication& a) { return std::to_string(a.configWriteString("/General/Name", "a b")); }, "1", "0"},
      {"CONFIG_WRITE_BOOL,/General/AutoFind,1", [](PipeApplication& a) { return std::to_string(a.configWriteBool("/General/AutoFind", true)); }, "1", "0"},
      // The service could not store it.
      {"CONFIG_WRITE_INT,/General/Port,-3,1", [](PipeApplication& a) { return std::to_string(a.configWriteInt("/General/Port", -3, true)); }, "0", "0"},
      {"CONFIG_READ_STRING,/s",
       [](PipeApplication& a) {
         // The starting value shows whether a failed read writes to the caller's variable. It must
         // not: without a service the result stays "kept".
         wxString out = "kept";
         bool ok = a.configReadString("/s", out);
         return std::to_string(ok) + u(out);
       },
       "1hello", "0kept"},
      {"CONFIG_READ_STRING,/s,dflt",
       [](PipeApplication& a) {
         // The same read with a default. The default is added to the request, yet with no service
         // the variable keeps its old value and does not become "dflt".
         wxString out = "kept";
         bool ok = a.configReadString("/s", out, "dflt");
         return std::to_string(ok) + u(out);
       },
       "1hello", "0kept"},
      {"CONFIG_READ_STRING,/s,d2", [](PipeApplication& a) { return u(a.configReadString("/s", wxString("d2"))); }, "hello", ""},
      {"CONFIG_READ_LONG,/a,5",
       [](PipeApplication& a) {
         // The reply "42x" is a number with something after it: the leading 42 is stored but the
         // call returns false, hence "0 42". The overload that returns the value has no flag to
         // report this with and just gives 42. With no reply at all, 99 stays.
         long out = 99;
         bool ok = a.configReadLong("/a", out, 5);
         return std::to_string(ok) + " " + std::to_string(out);
       },
       "0 42", "0 99"},
      {"CONFIG_READ_LONG,/b,5",
       [](PipeApplication& a) {
         // The whole of "-42" is a number, so this read returns true, in contrast to "42x" above.
         long out = 99;
         bool ok = a.configReadLong("/b", out, 5);
         return std::to_string(ok) + " " + std::to_string(out);
       },
       "1 -42", "0 99"},
      {"CONFIG_READ_LONG,/a,5", [](PipeApplication& a) { return std::to_string(a.configReadLong("/a", 5L)); }, "42", "0"},
      {"CONFIG_READ_INT,/i,3", [](PipeApplication& a) { return std::to_string(a.configReadInt("/i", 3)); }, "-7", "0"},
      {"CONFIG_READ_BOOL,/f,1", [](PipeApplication& a) { return std::to_string(a.configReadBool("/f", true)); }, "1", "0"},
      {"GET_CONNECTION_IP_AS_STRING,65535", [](PipeApplication& a) { return u(a.getConnectionIpAsString(-1)); }, "10.0.0.9", ""},
      {"GET_SSL_PEER_INFO_STRING,7", [](PipeApplication& a) { return u(a.getSSLPeerInfoString(7)); }, "CN=hub", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    // The log must grow by exactly one entry, so an operation that asked twice, or first asked
    // something else, would fail its row even if the result were right.
    size_t before = svc->log().size();
    EXPECT_EQ(row.op(on), row.withService);
    ASSERT_EQ(svc->log().size(), before + 1);
    EXPECT_EQ(svc->log().back(), row.request);
    EXPECT_EQ(row.op(off), row.without);
  }
}

// Commas separate the fields of a request, so a key holding one would reach the service as a
// shorter key followed by a value. The service is scripted to answer both requests, which means
// the failures below can only come from the pipe's own check.
TEST_F(FrontEndTest, KeyWithCommaIsNeverSent) {
  auto svc = service({"--reply", "CONFIG_WRITE_STRING=OK", "--reply", "CONFIG_READ_STRING=x"});
  PipeApplication pipe(svc->send());
  EXPECT_FALSE(pipe.configWriteString("/General/A,/General/B", "1"));
  wxString out = "kept";
  EXPECT_FALSE(pipe.configReadString("/a,b", out));
  EXPECT_EQ(out, "kept");
  // A refused read behaves like one without a service: the result is 0, not the default of 4.
  EXPECT_EQ(pipe.configReadInt("/a,b", 4), 0);
  EXPECT_TRUE(svc->log().empty());
  // Hands over what the log may still hold back before the collector is searched. The refused key
  // must be named in full in the message.
  wxLog::FlushActive();
  EXPECT_TRUE(collector->contains("/General/A,/General/B"));
}

// Eight threads share one pipe object and make 25 reads each, 200 in all. Each thread has its own
// key and expected value, so a reply handed to the wrong caller shows up as a mismatch.
TEST_F(FrontEndTest, ConcurrentCallersGetTheirOwnReplies) {
  std::vector<std::string> args;
  for (int t = 0; t < 8; ++t) {
    args.push_back("--reply");
    // The comma after the key precedes the default, which is empty in these reads; for thread 3
    // the request is "CONFIG_READ_STRING,/k3," and the reply "v3".
    args.push_back("CONFIG_READ_STRING,/k" + std::to_string(t) + ",=v" + std::to_string(t));
  }
  auto svc = service(args);
  PipeApplication pipe(svc->send());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        if (pipe.configReadString(wxString::Format("/k%d", t), wxString()) != wxString::Format("v%d", t)) ++wrong;
    });
  // All threads must have ended before the counter is read and before the pipe and service they
  // use by reference go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- relays -------------------------------------------------------------------

class RelayTest : public IpcWorld {};

// Each relayed payload, read back by the service's own interpreter, posts the
// same event with the same payload there.
TEST_F(RelayTest, EvtRowsRoundTripThroughTheInterpreter) {
  // Holds the requests the relays produce. They are collected first and interpreted later, so the
  // sending half and the receiving half run one after the other on the single bus of this process.
  std::vector<std::string> sent;
  // The send function records the request and reports success without a service. The two empty
  // callbacks are for the exit and install requests, which this test does not post.
  RelayTable relays([&](const std::string& request, std::string& reply, std::string&) {
    sent.push_back(request);
    reply = "OK";
    return true;
  }, {}, {});
  // The field values are chosen to strain the encoding: angle brackets, an ampersand, quotes and a
  // non-ASCII letter need care inside XML, and commas must survive because the request around the
  // XML uses them as separators.
  QualifiedAddressPayload qa;
  qa.address = 114;
  qa.connectionId = 3;
  RenameServerPayload rs;
  rs.serverSerial = "SER<1>";
  rs.serverName = "Büro & Co";
  HostPortPayload hp;
  hp.host = "hub.example";
  hp.port = 7575;
  StringPayload sp;
  sp.string = "ABCDEF0123456789:1234";
  SetDeviceNicknamePayload nick;
  nick.address = 7;
  nick.connectionId = 2;
  nick.nickname = "pen \"drive\"";
  ToggleAutoUsePayload tau;
  tau.serverSerial = "a/b";
  tau.address = 9;
  IgnoreDevicePayload ign;
  ign.idVendor = 0x0403;
  ign.deviceSerial = "X1";
  ign.qualifyBySerial = true;
  ReversePayload rev;
  rev.serverSerial = "SER1";
  rev.clientHost = "10.0.0.2";
  rev.clientPort = 7573;
  AddressConnIdStringPayload acs;
  acs.address = 12;
  acs.connectionId = 4;
  acs.string = "secret,with,commas";

  // The ids are taken from the relay table itself, so a row added there is posted here as well and
  // then trips the count check below.
  std::vector<int> evtIds;
  for (const auto& row : RelayTable::kRows)
    if (row.kind == RelayTable::Kind::Evt) evtIds.push_back(row.id);
  // Posts one event for each id with the payload class that id carries. Ids not named in the
  // switch get the address, connection and string payload, so a new row with another class needs a
  // case of its own.
  auto postAll = [&] {
    for (int id : evtIds) {
      switch (id) {
        case BUS_PERFORM_STOP_USING_DEVICE: case BUS_USE_DEVICE: case BUS_STOP_USING_DEVICE: busPost(id, qa); break;
        case BUS_RENAME_SERVER: busPost(id, rs); break;
        case BUS_MANUAL_HUB_ADD: case BUS_MANUAL_HUB_REMOVE: busPost(id, hp); break;
        case BUS_RENDEZVOUS_HUB_ADD: case BUS_RENDEZVOUS_HUB_REMOVE: case BUS_TRACE_COMMAND: busPost(id, sp); break;
        case BUS_SET_DEVICE_NICKNAME: busPost(id, nick); break;
        case BUS_IGNORE_DEVICE_REQUEST: busPost(id, ign); break;
        case BUS_TOGGLE_AUTO_USE_HUB: case BUS_TOGGLE_AUTO_USE_DEVICE_PORT: case BUS_TOGGLE_AUTO_USE_DEVICE:
        case BUS_TOGGLE_AUTO_USE_PORT: busPost(id, tau); break;
        case BUS_ADD_REVERSE_CLIENT: case BUS_REMOVE_REVERSE_CLIENT: busPost(id, rev); break;
        default: busPost(id, acs); break;
      }
    }
  };
  // A reminder to extend the switch: a changed number of relayed rows stops the test here instead
  // of sending a new id through the default case unnoticed.
  ASSERT_EQ(evtIds.size(), 20u);
  std::vector<std::string> expected;
  {
    // First pass, with no relay bound: records how the events look when posted directly. The
    // recorder lives in this block only, so it does not see the second pass; its lines are copied
    // out before it goes.
    PostRecorder local(evtIds);
    postAll();
    pumpUntil([&] { return local.lines.size() == evtIds.size(); });
    expected = local.lines;
  }
  // Second pass: the same posts now turn into requests. The relays must be unbound again before
  // the requests are interpreted, because the interpreter posts the same ids on the same bus and
  // bound relays would send them out once more.
  relays.bind();
  postAll();
  pumpUntil([&] { return sent.size() == evtIds.size(); });
  relays.unbind();
  ASSERT_EQ(sent.size(), evtIds.size());
  // The new recorder listens to what the interpreter posts. Comparing its lines with those of the
  // direct posts covers ids, payloads and order together.
  PostRecorder service(evtIds);
  for (const auto& request : sent) {
    ASSERT_EQ(request.rfind("EVT,<", 0), 0u) << request;
    EXPECT_EQ(run(request), "OK") << request;
  }
  pumpUntil([&] { return service.lines.size() == evtIds.size(); });
  EXPECT_EQ(service.lines, expected);
}

TEST_F(FrontEndTest, WordRowsListReverseAndWrongPayloads) {
  auto svc = service({"--reply", "LIST REVERSE=FAILED", "--reply", "AUTOFIND=OK", "--reply", "AUTO USE ALL=OK",
                      "--reply", "REVERSE=OK", "--reply", "SSLREVERSE=OK"});
  // Exit and install requests are handled by callbacks in the front-end and are counted here; the
  // exact request log further down shows that neither is sent to the service.
  int exits = 0, installs = 0;
  RelayTable relays(svc->send(), [&] { ++exits; }, [&] { ++installs; });
  relays.bind();
  BusRecorder lists({BUS_REVERSE_CLIENTS_LIST});
  busPost(BUS_TOGGLE_AUTOFIND);
  busPost(BUS_TOGGLE_AUTO_USE_ALL);
  busPost(BUS_TOGGLE_REVERSE_LOOKUP);
  busPost(BUS_TOGGLE_SSL_REVERSE_LOOKUP);
  StringPayload serial;
  serial.string = "SER1";
  busPost(BUS_LIST_REVERSE_CLIENTS, serial);
  busPost(BUS_USE_DEVICE, serial);  // a wrong class: logged, not sent
  busPost(BUS_LIST_REVERSE_CLIENTS);  // none at all
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
  busPost(BUS_INSTALL_SERVICE_REQUEST);
  // The install request is posted last, so once it has been counted the earlier posts have had
  // their turn. The list answer is a further event posted by a relay, hence the second condition.
  ASSERT_TRUE(pumpUntil([&] { return lists.size() == 1 && installs == 1; }, 30000));
  // Five requests from seven relay posts, in the order of posting: the two with a wrong or missing
  // payload leave no trace here.
  EXPECT_EQ(svc->log(), (std::vector<std::string>{"AUTOFIND", "AUTO USE ALL", "REVERSE", "SSLREVERSE",
                                                   "LIST REVERSE,SER1"}));
  // The reply holds just the list text; the serial in the answer comes from the request. "FAILED"
  // is passed on as the list unchanged, so whoever handles the event has to deal with it.
  auto ack = lists.at(0).payload<ListReverseClientsAckPayload>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->serverSerial, "SER1");
  EXPECT_EQ(ack->list, "FAILED");
  EXPECT_EQ(exits, 1);
  wxLog::FlushActive();
  // The message names the class that was expected, not the StringPayload that came.
  EXPECT_TRUE(collector->contains("QualifiedAddressPayload"));

  // Without a service nothing answers, so nothing is posted.
  svc->stop();
  // The relays are still bound at this point, so the request is attempted and fails. The final
  // count of 1 shows that no empty answer was posted for it.
  busPost(BUS_LIST_REVERSE_CLIENTS, serial);
  pumpPending();
  relays.unbind();
  // Unbound: a later request reaches nothing.
  busPost(BUS_TOGGLE_AUTOFIND);
  pumpPending();
  EXPECT_EQ(lists.size(), 1u);
}

// ---- poller -------------------------------------------------------------------

const char* const kFirstReport = R"(<clientState>
    <server>
        <connection connectionId="1" serverName="A" state="3"/>
        <device connectionId="1" address="11" product="Pen" nickname="" state="1"/>
        <device connectionId="1" address="12" product="Cam" nickname="" state="1"/>
    </server>
    <server>
        <connection connectionId="2" serverName="B" state="3"/>
        <device connectionId="2" address="21" product="Disk" nickname="" state="5"/>
    </server>
</clientState>
)";

// Device 11 renamed, 12 gone, server 2 gone, server 3 new.
const char* const kSecondReport = R"(<clientState>
    <server>
        <connection connectionId="1" serverName="A" state="3"/>
        <device connectionId="1" address="11" product="Pen" nickname="mine" state="1"/>
        <other connectionId="1"/>
    </server>
    <note connectionId="9"/>
    <server>
        <connection connectionId="3" serverName="C" state="3"/>
        <device connectionId="3" address="31" product="Key" nickname="" state="1"/>
    </server>
</clientState>
)";

// Turns each record into one line by trying the payload classes in turn, with the bare id for
// others. "15 d1-11 Pen/mine s1" is a device on connection 1 at address 11, product Pen, nickname
// mine, state 1. A connection line has its id, name and state, a message line its style and text.
std::vector<std::string> describe(const BusRecorder& rec) {
  std::vector<std::string> out;
  for (const auto& r : rec.records()) {
    if (auto c = r.payload<ConnectionEvent>())
      out.push_back("14 c" + std::to_string(c->connectionId) + " " + u(c->serverName) + " s" + std::to_string(c->state));
    else if (auto d = r.payload<DeviceEvent>())
      out.push_back("15 d" + std::to_string(d->connectionId) + "-" + std::to_string(d->address) + " " + u(d->product) +
                    "/" + u(d->nickname) + " s" + std::to_string(d->state));
    else if (auto m = r.payload<MessageBoxEvent>())
      out.push_back("28 " + std::to_string(m->style) + " " + u(m->text));
    else
      out.push_back(std::to_string(r.id));
  }
  return out;
}

// Reports are handed straight to applyServiceState, with no thread and no request, so the send
// function is not needed and just fails. This isolates the comparison between one report and the
// next.
TEST_F(FrontEndTest, PollerPostsNewChangedThenVanishedItems) {
  std::vector<wxString> losses;
  StatePoller poller({[](const std::string&, std::string&, std::string&) { return false; },
                      [&](const wxString& text) { losses.push_back(text); }});
  BusRecorder rec({BUS_CONNECTION_CHANGED, BUS_DEVICE_CHANGED});
  ASSERT_TRUE(poller.applyServiceState(kFirstReport));
  pumpUntil([&] { return rec.size() == 5; });
  EXPECT_EQ(describe(rec), (std::vector<std::string>{"14 c1 A s3", "15 d1-11 Pen/ s1", "15 d1-12 Cam/ s1",
                                                      "14 c2 B s3", "15 d2-21 Disk/ s5"}));
  rec.clear();
  // The same report again differs in nothing from the view kept, so it posts no event. This is
  // what keeps a short polling interval from flooding the window.
  ASSERT_TRUE(poller.applyServiceState(kFirstReport));
  pumpPending();
  EXPECT_EQ(rec.size(), 0u);

  ASSERT_TRUE(poller.applyServiceState(kSecondReport));
  // Six events in two groups. New and changed items come first, in report order; server 1 is
  // unchanged and absent, and the unknown elements are skipped although they carry a connectionId.
  // Then come the vanished items under their old names, devices with state 0 and the connection
  // with state 8, the devices of a vanished server following it.
  pumpUntil([&] { return rec.size() == 6; });
  EXPECT_EQ(describe(rec), (std::vector<std::string>{"15 d1-11 Pen/mine s1", "14 c3 C s3", "15 d3-31 Key/ s1",
                                                      "15 d1-12 Cam/ s0", "14 c2 B s8", "15 d2-21 Disk/ s0"}));
  EXPECT_TRUE(losses.empty());
}

TEST_F(FrontEndTest, PollerUnparsableReplyDropsTheStateAndReportsOnce) {
  std::vector<wxString> losses;
  StatePoller poller({[](const std::string&, std::string&, std::string&) { return false; },
                      [&](const wxString& text) { losses.push_back(text); }});
  BusRecorder rec({BUS_CONNECTION_CHANGED, BUS_DEVICE_CHANGED});
  ASSERT_TRUE(poller.applyServiceState(kFirstReport));
  // The loss is reported inside the call, on the calling thread, so it can be checked without
  // pumping events. The text quotes the reply that could not be parsed.
  EXPECT_FALSE(poller.applyServiceState("not <xml"));
  EXPECT_EQ(losses, (std::vector<wxString>{"Parsing polling xml failed (not <xml)"}));
  pumpUntil([&] { return rec.size() == 5; });
  rec.clear();
  // Nothing kept: the same report again is all new.
  ASSERT_TRUE(poller.applyServiceState(kFirstReport));
  pumpUntil([&] { return rec.size() == 5; });
  EXPECT_EQ(rec.size(), 5u);
}

// What a running poller reports lost, from its own thread.
struct Losses {
  // Reading the plain string is valid only after the count has been seen to rise: the atomic
  // increment is what makes the poller thread's write to it visible to the test thread.
  std::atomic<int> count{0};
  wxString last;  // written before count rises
  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // poller. The tests declare it first so that it is destroyed last.
  std::function<void(const wxString&)> callback() {
    return [this](const wxString& text) {
      last = text;
      ++count;
    };
  }
};

// Five polls get five replies in turn. Expected are 5 events for the first report, 1 message for
// the two oversized replies together, and 6 events for the second report, 12 in all; the last
// reply ends the loop.
TEST_F(FrontEndTest, PollerLoopKeepsTheViewOfAReportTooLargeToCarry) {
  writeFile(root + "/1.xml", kFirstReport);
  writeFile(root + "/big.txt", "ERROR: reply too long (140000 bytes, at most 131071)");
  writeFile(root + "/2.xml", kSecondReport);
  writeFile(root + "/bad.txt", "ERROR: shutting down");
  auto svc = service({"--states", root + "/1.xml", root + "/big.txt", root + "/big.txt", root + "/2.xml",
                      root + "/bad.txt"});
  Losses losses;
  StatePoller poller({svc->send(), losses.callback(), std::chrono::milliseconds(20)});
  BusRecorder rec({BUS_CONNECTION_CHANGED, BUS_DEVICE_CHANGED, BUS_SHOW_MESSAGE});
  poller.start();
  ASSERT_TRUE(pumpUntil([&] { return losses.count.load() == 1; }, 30000));
  // Joins the thread, so what it posted is already queued when the next line pumps for the twelve
  // events.
  poller.stop();
  pumpUntil([&] { return rec.size() == 12; });
  auto got = describe(rec);
  ASSERT_EQ(got.size(), 12u);
  // Style 260 is wxOK (4) plus wxICON_WARNING (256). This error reply does not count as a loss: it
  // is shown once as a message, and polling goes on.
  EXPECT_EQ(got[5],
            "28 260 The service state is too large to show here; the window keeps its last view (ERROR: reply too "
            "long (140000 bytes, at most 131071))");
  // The same six events as when the second report directly follows the first, which proves that
  // the view survived the oversized replies. Had it been dropped, the four items of the second
  // report would all be new and nothing would have vanished.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 6, got.end()),
            (std::vector<std::string>{"15 d1-11 Pen/mine s1", "14 c3 C s3", "15 d3-31 Key/ s1", "15 d1-12 Cam/ s0",
                                      "14 c2 B s8", "15 d2-21 Disk/ s0"}));
  // Another ERROR reply means the service will not report again.
  EXPECT_EQ(losses.last, "Polling service failed (ERROR: shutting down)");
  // One request for each scripted reply: after the last one the loop stopped by itself and did not
  // ask again.
  EXPECT_EQ(svc->log().size(), 5u);
}

// An empty state is a valid report, so the loop keeps asking until the service goes.
TEST_F(FrontEndTest, PollerLossOfTheServiceIsReportedOnceAndEndsTheLoop) {
  auto svc = service({"--reply", "GET CLIENT STATE=<clientState/>"});
  Losses losses;
  StatePoller poller({svc->send(), losses.callback(), std::chrono::milliseconds(20)});
  poller.start();
  // Two requests show that the loop carries on after a good reply, and so is well under way when
  // the service is stopped.
  ASSERT_TRUE(waitFor([&] { return svc->log().size() >= 2; }, 30000));
  svc->stop();
  ASSERT_TRUE(waitFor([&] { return losses.count.load() == 1; }, 30000));
  // Not running, or (a request in flight as it went) the read that failed.
  EXPECT_TRUE(losses.last.StartsWith("Polling service failed (ERROR: ")) << losses.last;
  // The loop has already ended by itself here, and stop must still work. Once it has returned, no
  // thread is left that could raise the count, so the check after it is final.
  poller.stop();
  EXPECT_EQ(losses.count.load(), 1);
}

// The thread waits before its first poll, so a stop during that wait leaves the service unasked
// and the counter at 0.
TEST_F(FrontEndTest, PollerStopWakesItsSleep) {
  std::atomic<int> asked{0};
  StatePoller poller({[&](const std::string&, std::string&, std::string&) {
                        ++asked;
                        return false;
                      },
                      {},
                      std::chrono::hours(1)});
  poller.start();
  poller.stop();  // returns only once the thread has ended: an hour's sleep would time the test out
  EXPECT_EQ(asked.load(), 0);
}

// ---- the front-end as a whole ---------------------------------------------------

class StandInController : public Controller {
 public:
  // Writes its calls, and its own destruction, into the list of the fixture. The list is held by
  // reference, so it also receives the entry made while the controller is being destroyed.
  StandInController(Application& app, std::vector<std::string>& steps)
      : Controller("service", &app, true), steps_(steps) {}
  ~StandInController() override { steps_.push_back("deleted"); }
  void show() override { steps_.push_back("show"); }
  void shutdown() override { steps_.push_back("shutdown"); }

 private:
  std::vector<std::string>& steps_;
};

// Runs the complete front-end with its surroundings replaced by functions that add a line to one
// shared list, steps. Boxes, controller calls, language, output and process end land there in the
// order they happen, so comparing the list checks the sequence.
class ServiceFrontEndTest : public FrontEndTest {
 protected:
  // Passes the handshake, answers the settings read at start with values the tests can recognise,
  // accepts relayed events and reports the five items of kFirstReport.
  std::unique_ptr<FakeSvc> runningService() {
    writeFile(root + "/state.xml", kFirstReport);
    return service({"--reply", "IS SERVICE=TRUE", "--reply", "VERSION=5.1.4", "--reply",
                    "CONFIG_READ_STRING=FR-FR", "--reply", "CONFIG_READ_BOOL,/General/QualifyByName=1", "--reply",
                    "CONFIG_READ_BOOL,/General/QualifyByInterface=0", "--reply", "EVT=OK", "--states",
                    root + "/state.xml"});
  }
  // Takes the launcher's address at the time of the call, so a test that replaces the launcher has
  // to do so before it calls this.
  ServiceFrontEnd::Deps deps() {
    ServiceFrontEnd::Deps d;
    d.showBox = [this](const wxString& text, long style) {
      // Losses are noticed on the poller's thread, but a box belongs on the main thread; this
      // check catches a call that did not go through runOnMain.
      EXPECT_TRUE(wxThread::IsMain());
      steps.push_back("box " + std::to_string(style) + " " + u(text));
    };
    // Queues the function for the main event loop, so work handed over by another thread runs only
    // when the test pumps events.
    d.runOnMain = [](std::function<void()> fn) { wxAppConsole::GetInstance()->CallAfter(std::move(fn)); };
    d.makeController = [this](Application& a) -> std::unique_ptr<Controller> {
      return std::make_unique<StandInController>(a, steps);
    };
    d.setLanguage = [this](const wxString& language) { steps.push_back("language " + u(language)); };
    d.output = [this](const wxString& line) { steps.push_back("output " + u(line)); };
    d.launcher = launcher.get();
    d.executablePath = [] { return std::string("/opt/twui"); };
    // Notes the end instead of ending the process, together with the parameters of the last
    // command launched. "end 0 after -u" thus proves that the elevated command came before the
    // end.
    d.endProcess = [this](int code) {
      auto calls = launcher->calls();
      steps.push_back("end " + std::to_string(code) + (calls.empty() ? "" : " after " + calls.back().params));
    };
    // Keeps the time before the first report, and before a lost service is noticed, short.
    d.pollInterval = std::chrono::milliseconds(20);
    return d;
  }
  std::vector<std::string> steps;
  std::unique_ptr<platform::FakeProcessLauncher> launcher = std::make_unique<platform::FakeProcessLauncher>();
};

TEST_F(ServiceFrontEndTest, StartsPollsAndShutsDownInOrder) {
  // In the last row both flags are set and just "-u" is run: a service about to be removed is not
  // restarted.
  struct Row {
    const char* name;
    bool uninstall, restart;
    std::vector<std::string> runAs;
  } rows[] = {{"plain exit", false, false, {}},
              {"uninstall", true, false, {"-u"}},
              {"restart", false, true, {"-w"}},
              {"both", true, true, {"-u"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    steps.clear();
    // The launcher is replaced before deps() takes its address, and its list of calls starts empty
    // for the row.
    launcher = std::make_unique<platform::FakeProcessLauncher>();
    auto svc = runningService();
    PipeApplication app(svc->send());
    ServiceFrontEnd frontEnd(app, deps());
    // Bound before OnInit starts the polling, so that the events of the first report are not
    // missed.
    BusRecorder rec({BUS_CONNECTION_CHANGED, BUS_DEVICE_CHANGED});
    ASSERT_TRUE(frontEnd.OnInit());
    // By the time OnInit returns, the application is marked as a front-end and both settings hold
    // the service's values, 1 for the name and 0 for the interface.
    EXPECT_TRUE(app.isServiceFrontEnd);
    EXPECT_TRUE(app.qualifyByName);
    EXPECT_FALSE(app.qualifyByInterface);
    ASSERT_TRUE(pumpUntil([&] { return rec.size() == 5; }, 30000));
    // The flags are set while the front-end is running and are acted on at the exit, so setting
    // them after OnInit is early enough.
    app.uninstallServiceOnExit = row.uninstall;
    app.restartServiceOnExit = row.restart;
    busPost(BUS_APP_EXIT_REQUEST, exitRequest(true));
    ASSERT_TRUE(pumpUntil([&] { return !steps.empty() && steps.back().rfind("end", 0) == 0; }, 30000));
    std::string end = "end 0" + (row.runAs.empty() ? std::string() : " after " + row.runAs[0]);
    // The controller is shut down and destroyed before a box about the uninstall appears and
    // before the process ends.
    std::vector<std::string> expected{"language FR-FR", "show", "shutdown", "deleted"};
    // The uninstall is waited for and its outcome shown.
    if (row.uninstall) expected.push_back("box 2052 The elevated command completed");
    expected.push_back(end);
    EXPECT_EQ(steps, expected);
    std::vector<std::string> runAs;
    for (const auto& c : launcher->calls()) {
      // The uninstall is waited for because its outcome is shown; the restart is only launched, as
      // the front-end ends without waiting for it.
      EXPECT_EQ(c.kind, row.uninstall ? "shellRunAsAndWait" : "shellRunAs");
      EXPECT_EQ(c.program, "/opt/twui");
      runAs.push_back(c.params);
    }
    EXPECT_EQ(runAs, row.runAs);
    // Relays unbound, poller joined: nothing reaches the service any more.
    size_t asked = svc->log().size();
    // The front-end object and the service both still exist here. A relay left bound or a poller
    // still running would therefore add to the log, so an unchanged count shows that the shutdown
    // released both.
    QualifiedAddressPayload qa;
    busPost(BUS_USE_DEVICE, qa);
    pumpPending();
    EXPECT_EQ(svc->log().size(), asked);
  }
}

// The menu's uninstall: refused before the window ends when no elevation
// program is there; else the elevated "-u" is waited for and what it said,
// or why it did not run, is shown in a box before the end.
TEST_F(ServiceFrontEndTest, InstallItemUninstallsTheServiceOnExitAndShowsTheOutcome) {
  // The box shows the command's own output with its line end removed, if there was any, and
  // otherwise a text for the result. Style 2052 is wxOK (4) plus wxICON_INFORMATION (2048), used
  // for success; 516 is wxOK plus wxICON_ERROR (512).
  struct Row {
    const char* name;
    std::string noElevation, output;
    // The first number is the error from starting the program, the second its exit code. {0, 126}
    // started and was dismissed, while {ERROR_FILE_NOT_FOUND, 0} did not start, so its exit code
    // says nothing.
    platform::ProcessResult result;
    std::string box;  // the last box; empty: none
    bool ends;
  } rows[] = {
      {"removed", "", "Tarnwell Client USB Sharing service removed\r\n", {}, "box 2052 Tarnwell Client USB Sharing service removed", true},
      {"cancelled", "", "", {0, 126}, "box 516 The elevated command was cancelled or not allowed", true},
      {"refused", "", "Error executing command as another user: Not authorized\n", {0, 127},
       "box 516 Error executing command as another user: Not authorized", true},
      {"not started", "", "", {platform::ERROR_FILE_NOT_FOUND, 0},
       "box 516 The elevated command could not be started (file not found)", true},
      {"no pkexec", "the elevation program pkexec is not installed", "", {},
       "box 516 The client service cannot be uninstalled: the elevation program pkexec is not installed", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    steps.clear();
    launcher = std::make_unique<platform::FakeProcessLauncher>();
    // The launcher is prepared before the front-end exists: a reason in noElevation makes it
    // refuse, otherwise the scripted output and result are what the elevated command returns.
    launcher->noElevation = row.noElevation;
    launcher->runAsOutput = row.output;
    launcher->script(row.result);
    auto svc = runningService();
    PipeApplication app(svc->send());
    ServiceFrontEnd frontEnd(app, deps());
    ASSERT_TRUE(frontEnd.OnInit());
    busPost(BUS_INSTALL_SERVICE_REQUEST);
    // Even a failed or cancelled uninstall ends the front-end: by then the window is gone, and the
    // box is the last thing shown.
    if (row.ends) {
      ASSERT_TRUE(pumpUntil([&] { return !steps.empty() && steps.back().rfind("end", 0) == 0; }, 30000));
      EXPECT_TRUE(app.uninstallServiceOnExit);
      EXPECT_EQ(steps.back(), "end 0 after -u");
      ASSERT_GE(steps.size(), 2u);
      EXPECT_EQ(steps[steps.size() - 2], row.box);
    } else {
      // The refusal comes while the window is still there. The flag stays unset and nothing is
      // launched, so the user can carry on.
      ASSERT_TRUE(pumpUntil([&] { return !steps.empty() && steps.back().rfind("box", 0) == 0; }, 30000));
      EXPECT_EQ(steps.back(), row.box);
      EXPECT_FALSE(app.uninstallServiceOnExit);
      EXPECT_TRUE(launcher->calls().empty());
      // Ends the front-end by an ordinary exit request. The plain "end 0" shows that the refused
      // uninstall was not attempted after all.
      busPost(BUS_APP_EXIT_REQUEST, exitRequest(true));
      ASSERT_TRUE(pumpUntil([&] { return steps.back().rfind("end", 0) == 0; }, 30000));
      EXPECT_EQ(steps.back(), "end 0");
    }
  }
}

TEST_F(ServiceFrontEndTest, LostServiceShowsOneBoxOnTheMainThreadThenEnds) {
  auto svc = runningService();
  PipeApplication app(svc->send());
  ServiceFrontEnd frontEnd(app, deps());
  ASSERT_TRUE(frontEnd.OnInit());
  // Six requests are two for the handshake (IS SERVICE, VERSION), three settings (the language and
  // the two qualify flags) and one poll, so the service is lost only after polling has begun.
  ASSERT_TRUE(waitFor([&] { return svc->log().size() >= 6; }, 30000));  // handshake, settings, a poll
  svc->stop();
  ASSERT_TRUE(pumpUntil([&] { return !steps.empty() && steps.back().rfind("end", 0) == 0; }, 30000));
  // The six are language, show, box, shutdown, deleted and end. The exact count rules out a second
  // box, and index 2 places the box before the shutdown.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[2].rfind("box 516 Polling service failed (ERROR: ", 0), 0u) << steps[2];
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 3, steps.end()),
            (std::vector<std::string>{"shutdown", "deleted", "end 0"}));
}

TEST_F(ServiceFrontEndTest, WithoutAWindowItSaysSoAndBindsNothing) {
  auto svc = runningService();
  PipeApplication app(svc->send());
  ServiceFrontEnd::Deps d = deps();
  // A null controller is the sign that no window could be made. OnInit then fails with a line of
  // output, not a box, and leaves the relays unbound.
  d.makeController = [](Application&) { return std::unique_ptr<Controller>(); };
  ServiceFrontEnd frontEnd(app, d);
  EXPECT_FALSE(frontEnd.OnInit());
  EXPECT_FALSE(frontEnd.relays().bound());
  EXPECT_EQ(steps.back(), std::string("output ") + kServiceWindowUnavailable);
}

// The box is the only step: no language is set, no controller made and endProcess not called, so
// after a false OnInit the caller has to end the program. Style 260 is the warning box.
TEST_F(ServiceFrontEndTest, HandshakeBoxEndsTheStart) {
  PipeApplication app(nobody());
  ServiceFrontEnd frontEnd(app, deps());
  EXPECT_FALSE(frontEnd.OnInit());
  EXPECT_EQ(steps, (std::vector<std::string>{"box 260 The Tarnwell Client service is not currently running.\n\nPlease "
                                             "install/start the service first"}));
}

}  // namespace
}  // namespace tw::test

namespace tw::test {
namespace {

// The poller against the real client in the service role, with the simulated
// host controller and a two-device hub.
class PollerAgainstServiceTest : public FrontEndTest {
 protected:
  // Stops the programs in reverse order of their start, so the client goes before the hub and host
  // controller it uses. Each is waited for before the next is signalled. A child that has already
  // exited keeps its pid until waitpid, so the signal cannot reach an unrelated process.
  void TearDown() override {
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
      ::kill(*it, SIGTERM);
      int status = 0;
      ::waitpid(*it, &status, 0);
    }
    FrontEndTest::TearDown();
  }
  // Starts a program in the background with its output in root/<name>.out.
  pid_t spawn(const std::string& name, const std::string& command) {
    const std::string out = root + "/" + name + ".out";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // The shell handles the redirection and then replaces itself by the program, so the pid kept
      // is the program's own and SIGTERM reaches it directly. Should execl fail, _exit leaves the
      // child without running the test program's cleanup.
      execl("/bin/sh", "sh", "-c", ("exec " + command + " >" + out + " 2>&1").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids.push_back(pid);
    return pid;
  }
  // In order of start, which TearDown relies on.
  std::vector<pid_t> pids;
};

TEST_F(PollerAgainstServiceTest, HubDevicesUseAndExit) {
  // The simulated host controller has to be ready before the client that uses it starts; its
  // output file is searched for the word that says so.
  spawn("hcd", std::string(HCDSIM_PATH) + " run --dir " + root + "/twhcd");
  ASSERT_TRUE(waitFor([&] { return slurp(root + "/hcd.out").find("ready") != std::string::npos; }, 30000));
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The number chosen
  // is then read from the hub's output.
  spawn("hub", std::string(SIMHUB_PATH) + " --listen 127.0.0.1:0 --devices 2");
  std::string port;
  ASSERT_TRUE(waitFor(
      [&] {
        // The file is read anew on each try, as the line may not be there yet. "LISTENING " has 10
        // characters, so with at = 0 and "LISTENING 40123" the digits start at 10, the first
        // non-digit is at 15, and 15 - 0 - 10 = 5 characters are taken.
        std::string text = slurp(root + "/hub.out");
        size_t at = text.find("LISTENING ");
        if (at == std::string::npos) return false;
        port = text.substr(at + 10, text.find_first_not_of("0123456789", at + 10) - at - 10);
        return !port.empty();
      },
      30000));
  // Written once the port is known and before the client starts, since the client finds the hub
  // through this setting.
  ASSERT_TRUE(writeTestSettings(root + "/cfg.ini", "[Settings]\nManualHubs=127.0.0.1:" + port + "\n"));
  spawn("svc", std::string(TWUI_BIN) + " -n -c " + root + "/cfg.ini -l " + root + "/svc.log");
  const std::string socket = root + "/twclient";
  // The client makes its socket some time after it starts; polling sooner would be reported as a
  // lost service and end the poller at once.
  ASSERT_TRUE(waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }, 30000));

  Losses losses;
  StatePoller poller({FakeSvc::sendTo(socket), losses.callback(), std::chrono::milliseconds(200)});
  BusRecorder rec({BUS_CONNECTION_CHANGED, BUS_DEVICE_CHANGED});
  // Replays the records in order, so the last event for an address wins. The address alone is
  // enough as a key because there is one hub.
  auto latestDevices = [&] {
    std::map<uint32_t, DeviceEvent> latest;
    for (const auto& r : rec.records())
      if (auto d = r.payload<DeviceEvent>()) latest[d->address] = *d;
    return latest;
  };
  poller.start();
  ASSERT_TRUE(pumpUntil(
      [&] {
        // Assigned at each connection event, so the value reflects the latest one: a hub that came
        // up and dropped again does not count.
        bool hubUp = false;
        for (const auto& r : rec.records())
          if (auto c = r.payload<ConnectionEvent>()) hubUp = c->state == 3;
        return hubUp && latestDevices().size() == 2;
      },
      30000));
  // The map is ordered, so this is the device with the lowest address. It is copied, because the
  // map is a temporary that is gone after this statement.
  const DeviceEvent first = latestDevices().begin()->second;
  EXPECT_TRUE(first.isFree());

  // The pipe's own address form: "<hostname>.<address>", or the number.
  std::string reply, error;
  ASSERT_TRUE(platform::sendRequestTo(socket, "LIST", reply, error)) << error;
  std::string address;
  // Goes through the entries of the list and takes the address in the brackets after each arrow.
  for (size_t at = reply.find("--> "); at != std::string::npos; at = reply.find("--> ", at + 1)) {
    size_t open = reply.find('(', at), close = reply.find(')', open);
    std::string candidate = reply.substr(open + 1, close - open - 1);
    // The part after the last dot, since a host name may contain dots itself; without any dot the
    // whole text is the number.
    std::string tail = candidate.substr(candidate.rfind('.') == std::string::npos ? 0 : candidate.rfind('.') + 1);
    // The number in the list can be wider than the event's 32-bit address, so the low 32 bits are
    // compared: 4294967307 % 4294967296 = 11 matches address 11. The full text is kept, as that is
    // the form the USE request takes.
    if (std::strtoull(tail.c_str(), nullptr, 10) % 4294967296ull == first.address) address = candidate;
  }
  ASSERT_FALSE(address.empty()) << reply;
  ASSERT_TRUE(platform::sendRequestTo(socket, "USE," + address, reply, error)) << error;
  ASSERT_EQ(reply, "OK");
  // "OK" answers the request; that the device is really in use must show up in a later report, so
  // this waits for the poller to deliver it.
  EXPECT_TRUE(pumpUntil([&] { return latestDevices()[first.address].isInUse(); }, 30000));

  // The service is asked to end itself, so the poller meets a real shutdown and not a killed
  // process.
  ASSERT_TRUE(platform::sendRequestTo(socket, "EXIT", reply, error)) << error;
  ASSERT_TRUE(pumpUntil([&] { return losses.count.load() >= 1; }, 60000));
  // After the join the count is final: exactly one loss, however the service's end showed itself.
  // For the same reason just the start of the text is compared.
  poller.stop();
  EXPECT_EQ(losses.count.load(), 1);
  EXPECT_TRUE(losses.last.StartsWith("Polling service failed (ERROR: ")) << losses.last;
}

}  // namespace
}  // namespace tw::test
