/*
 * Starts real child processes through RealProcessLauncher and checks what comes back: an error
 * code when a program cannot be started, an exit code when it ran. Many of the commands are shell
 * lines that inspect themselves through /proc or write into a fresh temporary directory, so the
 * tests learn from inside the child which group, signal mask and descriptors it got. The elevated
 * calls read TWUI_ELEVATE, which the tests set only when they do not run as root. The last test
 * uses FakeProcessLauncher, which answers from a script and records its calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "tests/support/process_env.h"

using namespace tw::platform;
using tw::test::waitFor;

namespace {

std::string tempDir() {
  // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/twproc.XXXXXX";
  return ::mkdtemp(tmpl);
}

// Gives the first line without its newline, and an empty string when the file is missing or still
// empty, so a caller can poll with it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

TEST(ProcessLauncher, ReportsExitCodesAndSignals) {
  RealProcessLauncher l;
  ProcessResult r = l.runAndWait("/bin/sh -c \"exit 1\"", "");
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.exitCode, 1);
  r = l.createProcessAndWait("sh -c \"kill -KILL $$\"");  // bare name found on PATH
  EXPECT_EQ(r.error, 0u);
  // A command ended by a signal reports 128 plus the signal number; SIGKILL is 9, so this expects
  // 137.
  EXPECT_EQ(r.exitCode, 128 + SIGKILL);
  EXPECT_EQ(l.commandProcessor("exit 7"), 7);
  EXPECT_EQ(l.commandProcessor("kill -TERM $$"), 128 + SIGTERM);
}

// The started pid leads the command's group; the end is reported while the
// child is not yet reaped, so the group id still names it.
TEST(ProcessLauncher, CommandInItsOwnGroupReportsStartAndEnd) {
  RealProcessLauncher l;
  LaunchOptions o;
  o.ownProcessGroup = true;
  pid_t started = -1;
  bool groupExistedAtEnd = false;
  o.onStarted = [&](pid_t pid) { started = pid; };
  // Signal 0 delivers nothing and only asks whether the group exists.
  o.onEnded = [&] { groupExistedAtEnd = signalProcessGroup(started, 0); };
  // Field 5 of /proc/<pid>/stat is the process group.
  EXPECT_EQ(l.commandProcessor("set -- $(cat /proc/$$/stat); test \"$5\" = $$", o), 0);
  EXPECT_GT(started, 0);
  EXPECT_TRUE(groupExistedAtEnd);
  // By now the call has returned and the child is reaped, so the same probe must fail.
  EXPECT_FALSE(signalProcessGroup(started, 0));

  // The kill comes from the start callback, so the next call ends at once instead of after 30
  // seconds.
  o.onStarted = [&](pid_t pid) { signalProcessGroup(pid, SIGKILL); };
  EXPECT_EQ(l.commandProcessor("sleep 30", o), 128 + SIGKILL);
  // To the kill calls, group 0 means the caller's own group, so the helper has to refuse it.
  EXPECT_FALSE(signalProcessGroup(0, 0));
}

TEST(ProcessLauncher, UnknownProgramIsNotFound) {
  RealProcessLauncher l;
  EXPECT_EQ(l.runAndWait("no-such-program-twui-test", "").error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(l.shellOpen("/no/such/program", "", "", true).error, ERROR_FILE_NOT_FOUND);
}

TEST(ProcessLauncher, WorkDirAndParameters) {
  RealProcessLauncher l;
  std::string dir = tempDir();
  // Without the C++ escapes the inner script ends in echo "$0", and sh takes the first word after
  // the script as $0. The output "a b" thus proves that the quoted parameter stayed one argument.
  ProcessResult r = l.shellOpen("/bin/sh", "-c \"pwd > out.txt; echo \\\"$0\\\" >> out.txt\" \"a b\"", dir, true);
  EXPECT_EQ(r.error, 0u);
  std::ifstream in(dir + "/out.txt");
  std::string cwd, arg;
  std::getline(in, cwd);
  std::getline(in, arg);
  EXPECT_EQ(cwd, dir);
  EXPECT_EQ(arg, "a b");
}

TEST(ProcessLauncher, ChildGetsCleanSignalsAndNoDescriptors) {
  RealProcessLauncher l;
  sigset_t set, old;
  // A blocked signal mask is inherited through fork and exec, so the launcher has to reset it for
  // the child.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // With SIGTERM still blocked the shell would go on to exit 3.
  EXPECT_EQ(l.commandProcessor("kill -TERM $$; exit 3"), 128 + SIGTERM);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  EXPECT_EQ(l.commandProcessor("test -e /proc/$$/fd/" + std::to_string(fd)), 1);
  ::close(fd);
}

TEST(ProcessLauncher, RunAsDoesNotWaitAndReapsTheChild) {
  RealProcessLauncher l;
  std::string dir = tempDir();
  std::string gate = dir + "/gate";
  std::string pidFile = dir + "/pid";
  // env just runs the command it is given, so it can take the place of an elevation program
  // without asking for a password.
  if (::geteuid() != 0) ::setenv("TWUI_ELEVATE", "/usr/bin/env", 1);
  ProcessResult r = l.shellRunAs(
      "/bin/sh", "-c \"echo $$ > " + pidFile + "; while [ ! -e " + gate + " ]; do sleep 0.01; done\"");
  EXPECT_EQ(r.error, 0u);
  // The redirection creates the file before echo fills it, so the wait is for content and not for
  // existence.
  ASSERT_TRUE(waitFor([&] { return !readFile(pidFile).empty(); }));
  std::string pid = readFile(pidFile);
  EXPECT_EQ(::access(("/proc/" + pid).c_str(), F_OK), 0);  // still running: we did not wait
  // Creating the gate file ends the shell's loop. A zombie keeps its /proc entry, so the entry
  // disappears only once the child has been waited for.
  std::ofstream(gate).put('x');
  // Reaped: no zombie stays behind.
  EXPECT_TRUE(waitFor([&] { return ::access(("/proc/" + pid).c_str(), F_OK) != 0; }));
}

// The menu's service install must know before the client ends whether an
// elevated start can be made at all.
TEST(ProcessLauncher, ElevationProblemNamesAMissingElevationProgram) {
  EXPECT_EQ(elevationProblemFor("", nullptr), "");  // root: nothing needed
  // A bare name is looked up in the given path list, past directories that do not exist; a name
  // with a slash is checked as it stands.
  EXPECT_EQ(elevationProblemFor("sh", "/nonexistent:/bin"), "");
  EXPECT_EQ(elevationProblemFor("/bin/sh", nullptr), "");
  EXPECT_EQ(elevationProblemFor("pkexec", "/nonexistent::"), "the elevation program pkexec is not installed");
  EXPECT_EQ(elevationProblemFor("pkexec", nullptr), "the elevation program pkexec is not installed");
  EXPECT_EQ(elevationProblemFor("/nonexistent/pkexec", "/bin"),
            "the elevation program /nonexistent/pkexec is not installed");
}

TEST(ProcessLauncher, RunAsAndWaitTakesTheOutputAndTheExitCode) {
  RealProcessLauncher l;
  if (::geteuid() != 0) ::setenv("TWUI_ELEVATE", "/usr/bin/env", 1);
  std::string output;
  ProcessResult r = l.shellRunAsAndWait("/bin/sh", "-c \"echo installed; echo trouble >&2; exit 3\"", output);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(output, "installed\ntrouble\n");
  ElevatedOutcome o = elevatedOutcome(r, output);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.text, "installed\ntrouble");
  r = l.shellRunAsAndWait("/nonexistent/twui", "-i", output);
  EXPECT_TRUE(r.error != 0 || r.exitCode != 0);  // refused by the helper or by the spawn
  EXPECT_TRUE(elevatedOutcome(r, output).failed);
}

TEST(ProcessLauncher, FakeRecordsAndAnswersFromScript) {
  FakeProcessLauncher f;
  // The scripted error answers the first call, and the second one gets 0.
  f.script({ERROR_ACCESS_DENIED, 0});
  EXPECT_EQ(f.shellRunAs("/x", "-i").error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(f.commandProcessor("true"), 0);
  auto calls = f.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "shellRunAs");
  EXPECT_EQ(calls[0].params, "-i");
  EXPECT_EQ(calls[1].program, "true");
}
