// The configuration relay, the connection queries and relayed events: what a
// service's window reads, writes and posts through the pipe.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ipc.h"
#include "tests/control/ipc_fixture.h"

using namespace std::string_literals;
using namespace tw;
using namespace tw::test;

namespace {

// Sends configuration, connection and event requests to the pipe server and checks the reply text,
// the ini file on disk, the posted bus events and the log. Most tests hand the request straight to
// the interpreter; two go through a real socket, one from a second thread and one from a forked
// process, while the test thread keeps pumping events. The application and its settings are shared
// within a test, so a request sees what earlier ones stored. A posted event arrives when pending
// events are pumped, so checks on posts come after that.
class IpcRelayTest : public IpcWorld {
 protected:
  // Opens the file anew at each call, so it shows what has been flushed to disk and not what the
  // application holds in memory. A file that cannot be opened gives an empty string.
  std::string configFile() {
    std::ifstream in(root + "/cfg.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Knows connection 4 alone, so the replies for a known and an unknown id can be told apart.
class PeerTextManager : public ConnectionManagerBase {
 public:
  wxString getConnectionIpAsString(int id) override { return id == 4 ? "192.168.1.20" : ""; }
  wxString getSSLPeerInfoString(int id) override { return id == 4 ? "CN=hub, O=Lab" : ""; }
};

}  // namespace

// The rows run in order against one store, and several reads rely on a write further up: the
// AutoFind read with default 1 gives FALSE because the row before it stored "yes". Moving a row
// can change the reply another one expects.
TEST_F(IpcRelayTest, ConfigurationRows) {
  const char* const failed = "ERROR: configuration write failed";
  // In a string request everything after the second comma is the value or the default, so "a,b"
  // stays whole. CONFIG_WRITE_INT has one more field, the flush flag, so " 42,1" stores 42.
  struct Case {
    // A std::string and not a char pointer, because one row has a zero byte inside its text and
    // needs its length kept.
    std::string request;
    const char* reply;
  } cases[] = {
      {"CONFIG_WRITE_BOOL,/General/AutoFind,true", "OK"},
      {"CONFIG_READ_BOOL,/General/AutoFind", "TRUE"},
      {"CONFIG_WRITE_BOOL,/General/AutoFind,yes", "OK"},
      {"CONFIG_READ_BOOL,/General/AutoFind,1", "FALSE"},
      {"CONFIG_WRITE_BOOL,/General/B,1", "OK"},
      {"CONFIG_READ_BOOL,/General/B", "TRUE"},
      {"CONFIG_READ_BOOL,/General/Missing,1", "TRUE"},
      {"CONFIG_READ_BOOL,/General/Missing,true", "TRUE"},
      {"CONFIG_READ_BOOL,/General/Missing,TrUe", "TRUE"},
      {"CONFIG_READ_BOOL,/General/Missing", "FALSE"},
      {"CONFIG_READ_BOOL,/General/Missing,yes", "FALSE"},
      {"CONFIG_READ_INT,/General/Missing,12abc", "12"},
      {"CONFIG_READ_LONG,/General/Missing,99999999999", "2147483647"},
      {"CONFIG_READ_LONG,/General/Missing, -5", "-5"},
      {"CONFIG_READ_LONG,/General/Missing,abc", "0"},
      {"CONFIG_WRITE_STRING,/General/Big,99999999999", "OK"},
      {"CONFIG_READ_LONG,/General/Big,3", "2147483647"},
      {"CONFIG_READ_INT,/General/Big,3", "2147483647"},
      {"CONFIG_WRITE_STRING,/General/Neg,-99999999999", "OK"},
      {"CONFIG_READ_INT,/General/Neg", "-2147483648"},
      {"CONFIG_READ_STRING,/General/Missing,a,b", "a,b"},
      {"CONFIG_READ_STRING,/General/Missing", ""},
      {"CONFIG_WRITE_STRING,/General/X,a,b", "OK"},
      {"CONFIG_READ_STRING,/General/X,zz", "a,b"},
      {"CONFIG_WRITE_STRING,/General/Empty", "OK"},
      {"CONFIG_READ_STRING,/General/Empty,d", ""},
      {"CONFIG_WRITE_STRING,/General/Blanks,  x  ", "OK"},  // the whole request is trimmed
      {"CONFIG_READ_STRING,/General/Blanks", "  x"},
      {"CONFIG_WRITE_INT,/General/N, 42,1", "OK"},
      {"CONFIG_READ_INT,/General/N", "42"},
      // What the file cannot hold as asked is refused, not stored otherwise:
      // a line end or other control character in the key would begin a line
      // of its own, a key without an entry name stores nothing, and a value
      // would end at its zero byte.
      {"CONFIG_WRITE_STRING,/General/k\n[Events]\nx,V", failed},
      {"CONFIG_WRITE_STRING,/General/k\rx,V", failed},
      {"CONFIG_WRITE_STRING,/General/k\x01,V", failed},
      {"CONFIG_WRITE_BOOL,/General/k\nx,1", failed},
      {"CONFIG_WRITE_INT,/General/k\tx,1,1", failed},
      {"CONFIG_WRITE_STRING,,V", failed},
      {"CONFIG_WRITE_STRING,/,V", failed},
      {"CONFIG_WRITE_STRING,/General/,V", failed},
      {"CONFIG_WRITE_BOOL,/General/,1", failed},
      {"CONFIG_WRITE_INT,/,1,0", failed},
      {"CONFIG_WRITE_STRING,/General/Cut,a\0b"s, failed},
      {"CONFIG_READ_STRING,/General/Cut,none", "none"},
      {"CONFIG_READ_STRING,/General/k,none", "none"},
  };
  // Numbers are taken from the leading part of the text and held to 32 bits, for INT and LONG
  // alike: "12abc" gives 12, "abc" gives 0, 99999999999 gives 2147483647 and -99999999999 gives
  // -2147483648.
  for (const Case& c : cases) {
    ListenFor* wait = nullptr;
    // The explicit size carries the zero byte of the Cut row into the request. Without it the
    // conversion would stop there, and the row would ask to store a plain "a".
    EXPECT_EQ(server->interpret(wxString::FromUTF8(c.request.data(), c.request.size()), &wait), c.reply)
        << c.request;
  }
  const std::string file = configFile();
  EXPECT_NE(file.find("X=a,b"), std::string::npos) << file;
  // The refused key with line ends in it would have opened an [Events] section, which shows here
  // even if the reply looked right.
  EXPECT_EQ(file.find("Events"), std::string::npos) << file;
  // V is the value sent with the bad string keys, so "=V" would mean that one was stored in spite
  // of its error reply.
  EXPECT_EQ(file.find("=V"), std::string::npos) << file;
}

// The socket hands a request on whole: a zero byte inside reaches the
// command, which refuses it, instead of the part before it running alone.
TEST_F(IpcRelayTest, AZeroByteInsideARequestReachesTheCommand) {
  ASSERT_TRUE(server->start());
  // Sends from a second thread, because the sender waits for its reply while this thread has to
  // keep pumping events. Calling get() straight away would stop the pumping.
  auto ask = [this](const std::string& request) {
    auto reply = std::async(std::launch::async, [this, request] {
      std::string out, error;
      // The prefix keeps a transport error from being taken for a reply of the server.
      return platform::sendRequestTo(server->path(), request, out, error) ? out : "failed: " + error;
    });
    // A zero wait only polls, so the pump is not held up. This is EXPECT and not ASSERT because
    // the lambda returns a value, which the ASSERT macros do not allow.
    EXPECT_TRUE(pumpUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          30000));
    return reply.get();
  };
  EXPECT_EQ(ask("CONFIG_WRITE_STRING,/General/Cut,a\0b"s), "ERROR: configuration write failed");
  // Getting the default back shows that no shortened "a" was stored under the key.
  EXPECT_EQ(ask("CONFIG_READ_STRING,/General/Cut,none"), "none");
  // A C sender's terminator is no part of the request.
  EXPECT_EQ(ask("CONFIG_WRITE_STRING,/General/Whole,ab\0\0"s), "OK");
  // The write was accepted although its text ended in two zero bytes, so trailing ones are dropped
  // before the value is checked; only one inside the text leads to a refusal.
  EXPECT_EQ(ask("CONFIG_READ_STRING,/General/Whole"), "ab");
  server->stop();
}

TEST_F(IpcRelayTest, AnIntegerIsFlushedOnlyWhenAsked) {
  // The comparison is with the file as it stood, so whatever it already holds does not matter.
  const std::string before = configFile();
  EXPECT_EQ(run("CONFIG_WRITE_INT,/General/N,5,0"), "OK");
  EXPECT_EQ(configFile(), before);
  EXPECT_EQ(run("CONFIG_READ_INT,/General/N"), "5");  // held in memory meanwhile
  // The last field is the flush flag: 0 left the file as it was, 1 writes it out.
  EXPECT_EQ(run("CONFIG_WRITE_INT,/General/N,6,1"), "OK");
  EXPECT_NE(configFile().find("N=6"), std::string::npos) << configFile();
}

TEST_F(IpcRelayTest, FailedWritesAreErrorsAndLogOnlyTheKey) {
  // A client whose settings never loaded cannot write any.
  LocalApplication::Deps deps;
  deps.translate = [](const wxString& key) { return key; };
  LocalApplication bare(deps);
  // This server is never started; interpret() is called on it directly, so its path only has to
  // differ from the fixture's.
  WindowsIPCServer pipe(bare, false, root + "/bare");
  // The integer is tried with and without a flush: a write that would only be held in memory has
  // to fail as well.
  for (const char* request : {"CONFIG_WRITE_STRING,/General/X,s3cret", "CONFIG_WRITE_BOOL,/General/X,1",
                              "CONFIG_WRITE_INT,/General/X,1,1", "CONFIG_WRITE_INT,/General/X,1,0"}) {
    ListenFor* wait = nullptr;
    EXPECT_EQ(pipe.interpret(request, &wait), "ERROR: configuration write failed") << request;
  }
  // Log output may still be buffered, so it is flushed before the collector is searched.
  wxLog::FlushActive();
  // Finding the key proves that the failure was logged at all; otherwise the missing value below
  // would prove nothing.
  EXPECT_TRUE(collector->contains("/General/X"));
  EXPECT_FALSE(collector->contains("s3cret"));
}

TEST_F(IpcRelayTest, ConnectionQueries) {
  app->connectionManager = std::make_unique<PeerTextManager>();
  EXPECT_EQ(run("GET_CONNECTION_IP_AS_STRING,4"), "192.168.1.20");
  EXPECT_EQ(run("GET_SSL_PEER_INFO_STRING, 4"), "CN=hub, O=Lab");
  // An unknown id and a missing one both give an empty reply, not an error text.
  EXPECT_EQ(run("GET_CONNECTION_IP_AS_STRING,9"), "");
  EXPECT_EQ(run("GET_SSL_PEER_INFO_STRING"), "");
}

TEST_F(IpcRelayTest, EventsThatAreAccepted) {
  PostRecorder posts({BUS_APPLY_AUTOFIND_STATE, BUS_PERFORM_STOP_USING_DEVICE, BUS_RENAME_SERVER,
                      BUS_MANUAL_HUB_ADD, BUS_RENDEZVOUS_HUB_ADD, BUS_SET_DEVICE_NICKNAME,
                      BUS_DEVICE_RENAME_REQUEST, BUS_HIDE_MAIN_WINDOW, BUS_TOGGLE_AUTO_USE_HUB, BUS_USE_DEVICE,
                      BUS_TRACE_COMMAND, BUS_IGNORE_DEVICE_REQUEST, BUS_ADD_REVERSE_CLIENT, BUS_DEVICE_PASSWORD,
                      BUS_STOP_USING_ALL_LOCAL});
  // The id is read from its leading digits, so " 58" and "58x" both post 58, and absent numeric
  // attributes become 0. Payloads shown as XML have eventId="0" because the id is posted beside
  // the payload and not inside it.
  struct Case {
    const char* request;
    const char* posted;
  } cases[] = {
      {R"(EVT,<QualifiedAddressPayload eventId="58" address="114" connectionId="3"/>)",
       "58 QualifiedAddressPayload(114,3)"},
      {R"(EVT,<QualifiedAddressPayload eventId=" 58" address="1" connectionId="1"/>)",
       "58 QualifiedAddressPayload(1,1)"},
      {R"(EVT,<QualifiedAddressPayload eventId="58x"/>)", "58 QualifiedAddressPayload(0,0)"},
      {R"(EVT,<QualifiedAddressPayload eventId="17" address="2" connectionId="5"/>)",
       "17 QualifiedAddressPayload(2,5)"},
      {R"(EVT,<StringPayload eventId="63" string="trace on"/>)", "63 StringPayload('trace on')"},
      {R"(EVT,<StringPayload eventId="23" string="Abcdefghijk1234567890-4kW9"/>)",
       "23 StringPayload('Abcdefghijk1234567890-4kW9')"},
      {R"(EVT,<HostPortPayload eventId="21" host="127.0.0.2" port="7575"/>)", "21 HostPortPayload('127.0.0.2',7575)"},
      {R"(EVT,<AddressConnIdStringPayload eventId="26" address="5" connectionId="1" string="  a &amp; &quot;b&quot;"/>)",
       "26 AddressConnIdStringPayload(5,1,'  a & \"b\"')"},
      {R"(EVT,<AddressConnIdStringPayload eventId="81" address="5" connectionId="1" string="pw"/>)",
       "81 AddressConnIdStringPayload(5,1,'pw')"},
      {R"(EVT,<ReversePayload eventId="75" serverSerial="S1" clientHost="10.0.0.5" clientPort="7573"/>)",
       "75 ReversePayload('S1','10.0.0.5',7573)"},
      {R"(EVT,<RenameServerPayload eventId="18" serverSerial="S1" serverName="Lab"/>)",
       "18 <RenameServerPayload eventId=\"0\" serverSerial=\"S1\" serverName=\"Lab\"/>"},
      {R"(EVT,<SetDeviceNicknamePayload eventId="25" address="5" connectionId="1" nickname="Scan"/>)",
       "25 <SetDeviceNicknamePayload eventId=\"0\" address=\"5\" connectionId=\"1\" idVendor=\"0\" idProduct=\"0\" "
       "deviceSerial=\"\" nickname=\"Scan\"/>"},
      {R"(EVT,<IgnoreDevicePayload eventId="73" idVendor="1027" idProduct="24577" connectionId="1"/>)",
       "73 <IgnoreDevicePayload eventId=\"0\" idVendor=\"1027\" idProduct=\"24577\" connectionId=\"1\" "
       "deviceSerial=\"\" qualifyBySerial=\"false\"/>"},
      {R"(EVT,<ToggleAutoUsePayload eventId="50" serverSerial="a/b" serverName="Hub"/>)",
       "50 <ToggleAutoUsePayload eventId=\"0\" serverSerial=\"a/b\" serverName=\"Hub\" serverInterfaceName=\"\" "
       "idProduct=\"0\" idVendor=\"0\" address=\"0\" connectionId=\"0\" state=\"0\"/>"},
      {R"(EVT,<x eventId="88"/>)", "88"},
      {R"(EVT,<ToggleSkyreachPayload eventId="10"/>)", "10"},  // not a relayed class: no payload
      {R"(EVT,<x eventId="38"></x>)", "38"},
  };
  for (const Case& c : cases) {
    posts.lines.clear();
    EXPECT_EQ(run(c.request), "OK") << c.request;
    pumpPending();
    // Exactly one post is wanted, neither none nor a duplicate. ASSERT also guards the access to
    // the first line below.
    ASSERT_EQ(posts.lines.size(), 1u) << c.request;
    EXPECT_EQ(posts.lines[0], c.posted) << c.request;
  }
}

TEST_F(IpcRelayTest, EventsThatAreRefusedPostNothing) {
  std::vector<int> every;
  size_t count = 0;
  const BusIdInfo* table = busIdTable(&count);
  for (size_t i = 0; i < count; ++i) every.push_back(table[i].id);
  // Listens to each id in the bus table, so a refused request that posted under some other id
  // would be noticed too.
  PostRecorder posts(every);
  const char* const classes[] = {"QualifiedAddressPayload", "StringPayload",        "IgnoreDevicePayload",
                                 "AddressConnIdStringPayload", "SetDeviceNicknamePayload", "ToggleAutoUsePayload",
                                 "RenameServerPayload",     "HostPortPayload",      "ReversePayload",
                                 "x"};
  std::vector<std::string> requests;
  // Ten classes with two ids make twenty requests: these ids are refused whatever element name
  // carries them.
  for (const char* cls : classes)
    for (const char* id : {"91", "83"}) requests.push_back(std::string("EVT,<") + cls + " eventId=\"" + id + "\"/>");
  for (const char* id : {"29", "34", "35", "62", "5", "3", "0"})
    requests.push_back(std::string("EVT,<x eventId=\"") + id + "\"/>");
  // An accepted id is not enough, since the class has to fit it: 58 passes with
  // QualifiedAddressPayload but not with StringPayload. The negative id is -2^32 + 58, which would
  // also become 58 if cut to 32 bits.
  for (const char* text : {
           R"(EVT,<QualifiedAddressPayload eventId="12"/>)",
           R"(EVT,<AddressConnIdStringPayload eventId="3" string="/Events/onClientBeforeBind=touch x"/>)",
           R"(EVT,<StringPayload eventId="58" string="x"/>)",
           R"(EVT,<StringPayload eventId="48" string="x"/>)",
           R"(EVT,<StringPayload string="x"/>)",
           R"(EVT,<StringPayload eventId="abc" string="x"/>)",
           R"(EVT,<QualifiedAddressPayload eventId="4294967354"/>)",  // 2^32 + 58 must not wrap
           R"(EVT,<QualifiedAddressPayload eventId="-4294967238"/>)",
       })
    requests.push_back(text);
  for (const std::string& request : requests) {
    EXPECT_EQ(run(request), "ERROR: event not accepted") << request;
    pumpPending();
    // The message is built only when the check fails, so the first line is not touched while the
    // list is empty.
    EXPECT_TRUE(posts.lines.empty()) << request << ": " << posts.lines[0];
    posts.lines.clear();
  }
  // Text that does not parse as one whole element has its own error, apart from a well-formed
  // event that is refused.
  for (const char* bad : {"EVT,", "EVT", "EVT,<", "EVT,plain", "EVT,<a", "EVT,<a></b>"})
    EXPECT_EQ(run(bad), "ERROR:XML load failed") << bad;
  pumpPending();
  EXPECT_TRUE(posts.lines.empty());
}

TEST_F(IpcRelayTest, ARelayedPasswordIsNotLogged) {
  addServer(1, "hub", "Hub");
  // With the handlers bound, the accepted event is really acted on, so whatever they log is
  // searched as well.
  app->bindBusHandlers();
  EXPECT_EQ(run(R"(EVT,<AddressConnIdStringPayload eventId="81" address="5" connectionId="1" string="s3cret"/>)"),
            "OK");
  EXPECT_EQ(run(R"(EVT,<AddressConnIdStringPayload eventId="3" address="5" connectionId="1" string="s3cret"/>)"),
            "ERROR: event not accepted");
  pumpPending();
  // A second round, in case a handler run by the first one posted something further.
  pumpPending();
  app->unbindBusHandlers();
  wxLog::FlushActive();
  // The refusal is logged by its id, which shows that the collector did receive the event's log
  // lines.
  EXPECT_TRUE(collector->contains("bus id 3"));
  EXPECT_FALSE(collector->contains("s3cret"));
}

// Settings writes and hook definitions are as powerful as the service's own
// account: a caller outside "/General/IPCGroup" reaches neither, even through
// a socket someone made world-writable.
TEST_F(IpcRelayTest, ACallerOutsideTheServiceGroupChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  addServer(1, "hub", "Hub");
  addDevice(1, 5, "Scanner");
  app->bindBusHandlers();
  app->configWriteString("/General/IPCGroup", "");
  WindowsIPCServer service(*app, true, root + "/svc");
  // The socket has to exist before its mode can be changed. Opening up the directory and the
  // socket lets the other user connect, so the refusal must come from the server and not from the
  // file system.
  ASSERT_TRUE(service.start());
  ::chmod(root.c_str(), 0755);
  ::chmod((root + "/svc").c_str(), 0666);
  // Taken after the group setting was written, so that write does not count as a change.
  const std::string before = configFile();
  for (const char* request : {"CONFIG_WRITE_STRING,/Events/onClientBeforeBind,touch x",
                              R"(EVT,<AddressConnIdStringPayload eventId="84" address="5" connectionId="1" )"
                              R"(string="onClientBeforeBind.$ADDRESS$=touch x"/>)"}) {
    // The child has its own copy of memory, so its reply comes back through this pipe.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The order matters: once setuid has given up root, the groups could no longer be changed.
      // The child leaves with _exit so that it does not run the parent's test clean-up.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      std::string reply, error;
      const std::string text = platform::sendRequestTo(root + "/svc", request, reply, error) ? reply : error;
      if (::write(out[1], text.data(), text.size()) < 0) ::_exit(4);
      ::_exit(0);
    }
    ::close(out[1]);
    // The bus keeps running, so a request that got past the gate would be served.
    int status = 0;
    // WNOHANG makes this a poll, so events are still served while the child waits for its reply.
    EXPECT_TRUE(pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000)) << request;
    char buf[256] = {};
    // One byte less than the zeroed buffer is read, so the text stays terminated. The parent has
    // closed its write end, so a child that exits without writing gives end of file here and not
    // an endless wait.
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    EXPECT_EQ(n > 0 ? std::string(buf) : std::string("no reply"), "ERROR: access denied") << request;
  }
  pumpPending();
  service.stop();
  app->unbindBusHandlers();
  EXPECT_EQ(configFile(), before);
  wxString value;
  // The file alone is not enough, since a write can be held in memory unflushed. The second key is
  // the one the event would define, with $ADDRESS$ replaced by 5.
  EXPECT_FALSE(app->configReadString("/Events/onClientBeforeBind", value));
  EXPECT_FALSE(app->configReadString("/Events/onClientBeforeBind.5", value));
}
