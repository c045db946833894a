#pragma once
// Starting other programs: the client's relaunches, installer steps and hook
// commands. Every call answers with a Windows error number (0 started, 2 not
// found, 5 access denied, 740 elevation required) and, when it waited, the
// child's exit code (128+n when signal n ended it).
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tw::platform {

struct ProcessResult {
  ErrorCode error = ERROR_SUCCESS;
  int exitCode = 0;  // valid only when the call waited and error is 0
};

struct LaunchOptions {
  // The child leads its own process group, so its whole group can be ended.
  bool ownProcessGroup = false;
  // commandProcessor and shellOpen without wait: called with the child's pid
  // once it runs (with ownProcessGroup, also its group id), and again when it
  // has ended but is not yet reaped, so a caller that signals the group never
  // hits a reused id. Without wait, onEnded runs on the reaping thread.
  std::function<void(pid_t)> onStarted;
  std::function<void()> onEnded;
  // Standard input, output and error on /dev/null (a detached service).
  bool nullStdio = false;
};

// Sends signal to every process of the group; false when none is left.
bool signalProcessGroup(pid_t group, int signal);

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Splits commandLine, starts it in workDir (empty: ours) and waits.
  virtual ProcessResult runAndWait(const std::string& commandLine, const std::string& workDir,
                                   const LaunchOptions& options = {}) = 0;
  // Splits and waits; exec refused for want of rights gives 740.
  virtual ProcessResult createProcessAndWait(const std::string& commandLine,
                                             const LaunchOptions& options = {}) = 0;
  // program + params (split with the argument rules). Without wait the child
  // gets its own session and is reaped when it ends.
  virtual ProcessResult shellOpen(const std::string& program, const std::string& params,
                                  const std::string& workDir, bool wait,
                                  const LaunchOptions& options = {}) = 0;
  // Elevated start, never waits: directly when we are root, else through the
  // elevation program ($TWUI_ELEVATE, default pkexec).
  virtual ProcessResult shellRunAs(const std::string& program, const std::string& params) = 0;
  // The same start, waited for, with what the program (or the elevation
  // program) wrote to its standard output and error in output. exitCode is
  // the elevation program's: under pkexec 126 or 127 when it was refused.
  virtual ProcessResult shellRunAsAndWait(const std::string& program, const std::string& params,
                                          std::string& output) = 0;
  // Why an elevated start cannot be made here (no elevation program to
  // run); empty when it can.
  virtual std::string elevationProblem() = 0;
  // /bin/sh -c command, waits; the exit status (128+signal), -1 when no shell.
  virtual int commandProcessor(const std::string& command, const LaunchOptions& options = {}) = 0;
};

// What a waited elevated start tells the user: the program's own output, or
// why there is none. failed: the start or the elevation did not happen, or
// the program ended with an error code.
struct ElevatedOutcome {
  bool failed = false;
  std::string text;
};
ElevatedOutcome elevatedOutcome(const ProcessResult& result, const std::string& output);
// elevationProblem for the elevation program helper (empty: none needed)
// searched in path when its name has no "/".
std::string elevationProblemFor(const std::string& helper, const char* path);

// posix_spawn + waitpid. Children inherit no descriptor of ours, get an empty
// signal mask and default signal dispositions.
class RealProcessLauncher : public ProcessLauncher {
 public:
  ProcessResult runAndWait(const std::string& commandLine, const std::string& workDir,
                           const LaunchOptions& options = {}) override;
  ProcessResult createProcessAndWait(const std::string& commandLine,
                                     const LaunchOptions& options = {}) override;
  ProcessResult shellOpen(const std::string& program, const std::string& params,
                          const std::string& workDir, bool wait,
                          const LaunchOptions& options = {}) override;
  ProcessResult shellRunAs(const std::string& program, const std::string& params) override;
  ProcessResult shellRunAsAndWait(const std::string& program, const std::string& params,
                                  std::string& output) override;
  std::string elevationProblem() override;
  int commandProcessor(const std::string& command, const LaunchOptions& options = {}) override;
};

// Records every call and answers from a script (default: started, exit 0).
class FakeProcessLauncher : public ProcessLauncher {
 public:
  struct Call {
    std::string kind;  // "runAndWait", "createProcessAndWait", "shellOpen", "shellRunAs",
                       // "shellRunAsAndWait", "commandProcessor"
    std::string program;  // command line, program or command
    std::string params;
    std::string workDir;
    bool wait = false;
  };

  ProcessResult runAndWait(const std::string& commandLine, const std::string& workDir,
                           const LaunchOptions& options = {}) override;
  ProcessResult createProcessAndWait(const std::string& commandLine,
                                     const LaunchOptions& options = {}) override;
  ProcessResult shellOpen(const std::string& program, const std::string& params,
                          const std::string& workDir, bool wait,
                          const LaunchOptions& options = {}) override;
  ProcessResult shellRunAs(const std::string& program, const std::string& params) override;
  // Answers with the next scripted result and writes runAsOutput to output.
  ProcessResult shellRunAsAndWait(const std::string& program, const std::string& params,
                                  std::string& output) override;
  std::string elevationProblem() override { return noElevation; }
  int commandProcessor(const std::string& command, const LaunchOptions& options = {}) override;

  // Results handed out in order; when empty, nextDefault is used.
  void script(ProcessResult r);
  std::vector<Call> calls() const;
  ProcessResult nextDefault;
  // What shellRunAsAndWait's program writes; elevationProblem's answer.
  std::string runAsOutput;
  std::string noElevation;

 private:
  ProcessResult record(Call c);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<ProcessResult> script_;
};

}  // namespace tw::platform
