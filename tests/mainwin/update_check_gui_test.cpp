// "Check for Updates..." against a loopback HTTP(S) stub: the verdicts, every
// kind of failure, and a window that stays responsive meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/log.h>

#include "common/bus.h"
#include "common/bus_guard.h"
#include "common/bus_values.h"
#include "dialogs/wx_dialogs.h"
#include "gui/gui_controller.h"
#include "resources/language.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/modal_steps.h"
#include "tests/support/scripted_prompts.h"

namespace tw {
namespace {

using test::BusRecorder;
using test::LoopUntil;

// tools/httpstub as a child process; it ends when its input closes.
class Stub {
 public:
  // The child's stdout becomes a pipe read here and its stdin a pipe held open here. If a pipe or
  // the fork fails, or the child never reports a port, port_ stays 0, which is why the tests
  // assert port() > 0 before they go on.
  explicit Stub(const std::vector<std::string>& args) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      // Closing in[1] here matters: a child that held the write end of its own input would never
      // see that input end.
      close(out[0]);
      close(in[1]);
      std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(HTTPSTUB_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      // Reached only when exec fails. Leaving by _exit keeps the forked copy from carrying on as a
      // second test run.
      _exit(127);
    }
    // With the parent's write end closed, fgets gets end of file instead of blocking for good when
    // the child dies early.
    close(out[1]);
    close(in[0]);
    input_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    // Blocks until the child has printed its first line, so a constructed stub is already
    // listening. "LISTENING 40123" gives port_ 40123.
    if (f && fgets(line, sizeof line, f)) sscanf(line, "LISTENING %d", &port_);
    if (f) fclose(f);
  }
  ~Stub() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      // The signal covers a child that doesn't react to its closed input, and waitpid then reaps
      // it so no zombie is left.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// Collects log output in memory. The text arrives with the prefix wxLog puts before it, so tests
// match it with a leading wildcard.
class Lines : public wxLog {
 public:
  std::vector<wxString> lines;

 protected:
  void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override { lines.push_back(msg); }
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
    // X's.
    char tmpl[] = "/tmp/twupdate.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    pki = tmpl;
    ASSERT_EQ(std::system(("bash " PKI_SCRIPT " " + pki + " >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + pki).c_str()); }
  void SetUp() override {
    BusGuard::instance().open();
    setLanguage("EN-US");
  }
  // The controller holds pointers to prompts and dialogs, so it is shut down and destroyed while
  // those members still live.
  void TearDown() override {
    if (window) window->shutdown();
    window.reset();
  }
  GUIController& open(const wxString& url, long seconds = 15) {
    updateUrl = url;
    GUIController::Deps deps;
    deps.prompts = &prompts;
    deps.dialogs = &dialogs;
    // Reads the member at each call, so a test can point an open window at another address by
    // assigning updateUrl.
    deps.updateUrl = [this] { return updateUrl; };
    deps.updateSeconds = seconds;
    window = std::make_unique<GUIController>("", app, false, deps);
    return *window;
  }
  // Runs one check and returns the message it ends with.
  MessageBoxEvent check(GUIController& w) {
    // The recorder and the scripted answer are in place before the command starts, so a quick
    // result can't slip past them.
    BusRecorder rec({BUS_SHOW_MESSAGE});
    prompts.button("message", wxOK);
    w.runCommand("updatesMenuItem");
    // The wait is twice the default deadline of 15 seconds, so a check that runs into its deadline
    // still reports in time.
    EXPECT_TRUE(LoopUntil([&] { return rec.size() == 1; }, 30000));
    EXPECT_TRUE(LoopUntil([&] { return prompts.allAnswered(); }, 10000));
    EXPECT_EQ(prompts.busyOpen, 0);
    // Without a message an empty event is returned, so the caller's comparisons fail rather than a
    // missing record being dereferenced.
    return rec.size() ? *rec.at(0).payload<MessageBoxEvent>() : MessageBoxEvent();
  }
  static wxString http(int port) { return wxString::Format("http://127.0.0.1:%d", port); }

  static std::string pki;
  test::FakeApplication app;
  test::ScriptedPrompts prompts;
  WxDialogs dialogs{prompts};
  wxString updateUrl;
  std::unique_ptr<GUIController> window;
};
std::string UpdateCheckTest::pki;

TEST_F(UpdateCheckTest, VerdictsAndFailures) {
  // The version parts have to be compared as numbers: 5.1.10 is newer than 5.1.4, though as text
  // it would sort before it. The /open reply lacks its closing tag and must count as a failure,
  // not as version 5.1.10.
  Stub stub({"--reply", "/v10/latest_version=body:<x><tarnwell_client_version>5.1.10</tarnwell_client_version></x>",
             "--reply", "/v4/latest_version=body:<tarnwell_client_version>5.1.4</tarnwell_client_version>",
             "--reply", "/v3/latest_version=body:<tarnwell_client_version>5.1.3</tarnwell_client_version>",
             "--reply", "/open/latest_version=body:<tarnwell_client_version>5.1.10",
             "--reply", "/gone/latest_version=status:404",
             "--reply", "/endless/latest_version=endless",
             "--reply", "/moved/latest_version=redirect:/v10/latest_version"});
  ASSERT_GT(stub.port(), 0);
  app.set("/General/ProductWebSite", "https://example.test/download");
  const wxString error = translate("ERROR_CHECKING_FOR_UPDATE");
  struct Case {
    const char* path;
    wxString text;
    int style;
  } cases[] = {
      {"/v10", "A client update is available at https://example.test/download", 2052},
      {"/moved", "A client update is available at https://example.test/download", 2052},
      {"/v4", translate("YOU_HAVE_LATEST_CLIENT_MSG"), 2052},
      {"/v3", translate("YOU_HAVE_LATEST_CLIENT_MSG"), 2052},
      {"/open", error, 516},
      {"/gone", error, 516},
      {"/endless", error, 516},
  };
  GUIController& w = open("");
  // One window serves all the cases, so each check, failed or not, must leave the controller able
  // to start the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    updateUrl = http(stub.port()) + c.path;
    MessageBoxEvent m = check(w);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.style, c.style);
  }
  EXPECT_EQ(prompts.kinds().front(), "busy");
  EXPECT_EQ(prompts.seen.front().text, "Please wait, checking for updates...");
}

TEST_F(UpdateCheckTest, HttpsTrustsOnlyTheGivenAuthority) {
  const std::string body = "/latest_version=body:<tarnwell_client_version>5.1.4</tarnwell_client_version>";
  Stub good({"--cert", pki + "/server.pem", "--key", pki + "/server.key", "--reply", body});
  // Both stubs send the same body, so only the certificate can account for the different outcomes.
  Stub untrusted({"--cert", pki + "/untrusted-server.pem", "--key", pki + "/untrusted-server.key", "--reply", body});
  ASSERT_GT(good.port(), 0);
  ASSERT_GT(untrusted.port(), 0);
  app.set("/General/UpdateCAFile", wxString::FromUTF8((pki + "/ca.pem").c_str()));
  GUIController& w = open(wxString::Format("https://127.0.0.1:%d", good.port()));
  EXPECT_EQ(check(w).text, translate("YOU_HAVE_LATEST_CLIENT_MSG"));
  updateUrl = wxString::Format("https://127.0.0.1:%d", untrusted.port());
  EXPECT_EQ(check(w).text, translate("ERROR_CHECKING_FOR_UPDATE"));
}

TEST_F(UpdateCheckTest, ABadAddressIsLogged) {
  Lines* lines = new Lines;
  wxLog* old = wxLog::SetActiveTarget(lines);
  GUIController& w = open("ftp://127.0.0.1");
  MessageBoxEvent m = check(w);
  // The old target goes back before lines is read and deleted, so wxLog never points at a freed
  // object. An ASSERT before this step could return early and leave the collector installed.
  wxLog::SetActiveTarget(old);
  EXPECT_EQ(m.style, 516);
  bool logged = false;
  for (const wxString& l : lines->lines) logged = logged || l.Matches("*Error * checking for client updates");
  EXPECT_TRUE(logged);
  delete lines;
}

TEST_F(UpdateCheckTest, ASilentServerNeverHoldsTheWindow) {
  Stub stub({"--reply", "/latest_version=silent"});
  ASSERT_GT(stub.port(), 0);
  // The server accepts but stays silent, so the three second deadline is what ends this check.
  GUIController& w = open(http(stub.port()), 3);
  BusRecorder rec({BUS_SHOW_MESSAGE});
  prompts.button("message", wxOK);
  prompts.button("message", wxOK);
  w.runCommand("updatesMenuItem");
  w.runCommand("updatesMenuItem");  // a second command while one runs: ignored
  // Posted after the check began yet expected first. If the check blocked the event loop, this
  // message would come second.
  busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("meanwhile", 2052));
  ASSERT_TRUE(LoopUntil([&] { return rec.size() == 2; }, 30000));
  EXPECT_EQ(rec.at(0).payload<MessageBoxEvent>()->text, "meanwhile");
  EXPECT_EQ(rec.at(1).payload<MessageBoxEvent>()->text, translate("ERROR_CHECKING_FOR_UPDATE"));
  // A single "busy" shows that the second command opened no box of its own.
  EXPECT_EQ(prompts.kinds(), (std::vector<std::string>{"busy", "message", "message"}));
}

TEST_F(UpdateCheckTest, ShutdownEndsAHungCheckAtOnce) {
  Stub stub({"--reply", "/latest_version=silent"});
  ASSERT_GT(stub.port(), 0);
  // The check would hang for ten minutes; the shutdown takes a fraction of
  // the deadline, which is only there for a loaded machine.
  GUIController& w = open(http(stub.port()), 600);
  w.runCommand("updatesMenuItem");
  // Makes sure there is a check to interrupt; otherwise the short shutdown below would prove
  // nothing.
  ASSERT_TRUE(w.updateRunning());
  auto began = std::chrono::steady_clock::now();
  // TearDown calls shutdown again on the same window, so it has to bear a second call.
  w.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_FALSE(w.updateRunning());
}

}  // namespace
}  // namespace tw
