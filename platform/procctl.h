#pragma once
// Starting, terminating and finding processes: the Linux side of process
// creation, TerminateProcess and the Toolhelp process snapshot.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace tw::platform {

// A started process: its pid and a pidfd, which stays bound to that process
// even after the pid is reused.
struct ProcessRecord {
  pid_t pid = -1;
  int pidfd = -1;
  bool valid() const { return pid > 0; }
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Starts file with argv in the current directory, standard streams on
  // /dev/null and no other descriptor inherited. False when it did not start.
  virtual bool spawn(const std::string& file, const std::vector<std::string>& argv,
                     ProcessRecord& out) = 0;
  // Kills the kept process and reaps it; the record is cleared. False when the
  // process cannot be reached (no record, or it is not ours to reap or signal).
  virtual bool terminate(ProcessRecord& rec) = 0;
  // Kills the first process (in pid order) of our real uid whose executable's
  // file name is name, and reaps it when it is our child. False when none.
  virtual bool killProcessByName(const std::string& name) = 0;
};

class PosixProcessControl final : public ProcessControl {
 public:
  bool spawn(const std::string& file, const std::vector<std::string>& argv,
             ProcessRecord& out) override;
  bool terminate(ProcessRecord& rec) override;
  bool killProcessByName(const std::string& name) override;
};

// Records every call; nothing is started. Tests set the outcomes.
class FakeProcessControl final : public ProcessControl {
 public:
  struct Call {
    std::string op;  // "spawn", "terminate", "kill"
    std::string file;
    std::vector<std::string> argv;
    pid_t pid = -1;
  };
  bool spawn(const std::string& file, const std::vector<std::string>& argv,
             ProcessRecord& out) override;
  bool terminate(ProcessRecord& rec) override;
  bool killProcessByName(const std::string& name) override;

  std::vector<Call> calls() const;
  bool spawnSucceeds = true;
  bool terminateSucceeds = true;
  bool killSucceeds = true;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  pid_t nextPid_ = 40000;
};

}  // namespace tw::platform
