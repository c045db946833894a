// The file-backed service manager with real processes in a private state
// folder: records, ownership, starts that fail, and what the status file and
// the instance lock say together.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/local_application.h"
#include "control/service_host.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/service_manager.h"
#include "platform/systemd_service_manager.h"
#include "tests/app/app_fixture.h"
#include "tests/support/process_env.h"

using namespace tw;
using namespace tw::test;
using namespace tw::platform;

namespace {

class FileServiceManagerTest : public TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    manager = std::make_unique<FileServiceManager>(launcher);
    manager->startTimeoutMs = 10000;
  }
  void TearDown() override {
    manager.reset();
    TempWorld::TearDown();
  }
  ErrorCode create(const std::string& commandLine) {
    if (const ErrorCode e = manager->openManager()) return e;
    ServiceRecord r;
    r.name = "twclient";
    r.displayName = "Tarnwell Client USB Sharing";
    r.description = "Provides virtualized access to USB devices over a network";
    r.commandLine = commandLine;
    return manager->createService(r);
  }
  void writeStatus(const std::string& text) {
    std::ofstream(root + "/twclient.status") << text;
  }

  RealProcessLauncher launcher;
  std::unique_ptr<FileServiceManager> manager;
};

}  // namespace

TEST_F(FileServiceManagerTest, RecordsAndTheirOwners) {
  ASSERT_EQ(manager->openManager(), ERROR_SUCCESS);
  EXPECT_EQ(manager->openService("twclient"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager->deleteService("twclient"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(create("\"/bin/x\" -n\n/bin/evil"), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(create("\"/bin/x\" -n"), ERROR_SUCCESS);
  EXPECT_EQ(create("\"/bin/y\" -n"), ERROR_SERVICE_EXISTS);
  ServiceRecord r;
  ASSERT_TRUE(manager->readRecord("twclient", r));
  EXPECT_EQ(r.commandLine, "\"/bin/x\" -n");
  EXPECT_EQ(r.displayName, "Tarnwell Client USB Sharing");
  EXPECT_EQ(r.startType, 2);
  struct stat st {};
  ASSERT_EQ(::stat(manager->recordPath("twclient").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(manager->openService("twclient"), ERROR_SUCCESS);

  // A record or registry others could change is refused, not run.
  ::chmod(manager->recordPath("twclient").c_str(), 0664);
  EXPECT_EQ(manager->openService("twclient"), ERROR_ACCESS_DENIED);
  ServiceQuery q;
  EXPECT_EQ(manager->queryStatus("twclient", q), ERROR_ACCESS_DENIED);
  EXPECT_EQ(manager->startService("twclient"), ERROR_ACCESS_DENIED);
  ::chmod(manager->recordPath("twclient").c_str(), 0644);
  ::chmod((root + "/services").c_str(), 0775);
  EXPECT_EQ(manager->openManager(), ERROR_ACCESS_DENIED);
  ::chmod((root + "/services").c_str(), 0755);

  EXPECT_EQ(manager->deleteService("twclient"), ERROR_SUCCESS);
  EXPECT_EQ(manager->openService("twclient"), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(FileServiceManagerTest, StatusFileAndLockTogether) {
  ASSERT_EQ(create("\"/bin/true\""), ERROR_SUCCESS);
  ServiceQuery q;
  // No file: stopped.
  ASSERT_EQ(manager->queryStatus("twclient", q), ERROR_SUCCESS);
  EXPECT_EQ(q.state, SERVICE_STOPPED);
  EXPECT_EQ(q.exitCode, 0u);
  EXPECT_EQ(manager->controlStop("twclient"), ERROR_SERVICE_NOT_ACTIVE);

  // A file left by a process that died running: stopped, 1067, and a stop
  // signals nobody (the pid is ours: a signal would end this test).
  writeStatus("state=4\nexitCode=0\ncheckPoint=0\nwaitHint=0\npid=" + std::to_string(::getpid()) + "\n");
  ASSERT_EQ(manager->queryStatus("twclient", q), ERROR_SUCCESS);
  EXPECT_EQ(q.state, SERVICE_STOPPED);
  EXPECT_EQ(q.exitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(manager->controlStop("twclient"), ERROR_SERVICE_NOT_ACTIVE);

  // Held lock: the file's values and the controls of the state.
  const int lock = ::open((root + "/twclient.instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  writeStatus("state=2\nexitCode=0\ncheckPoint=3\nwaitHint=3000\npid=1\n");
  ASSERT_EQ(manager->queryStatus("twclient", q), ERROR_SUCCESS);
  EXPECT_EQ(q.state, SERVICE_START_PENDING);
  EXPECT_EQ(q.checkPoint, 3u);
  EXPECT_EQ(q.waitHint, 3000u);
  EXPECT_EQ(q.controls, 0u);
  EXPECT_EQ(manager->controlStop("twclient"), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(manager->startService("twclient"), ERROR_SERVICE_ALREADY_RUNNING);
  writeStatus("state=4\nexitCode=0\ncheckPoint=0\nwaitHint=0\npid=1\n");
  ASSERT_EQ(manager->queryStatus("twclient", q), ERROR_SUCCESS);
  EXPECT_EQ(q.controls, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT);

  // Malformed files: 13.
  for (const char* bad : {"state=4\n", "state=4\nstate=4\nexitCode=0\ncheckPoint=0\nwaitHint=0\npid=1\n",
                          "state=4x\nexitCode=0\ncheckPoint=0\nwaitHint=0\npid=1\n",
                          "state=4\nexitCode=0\ncheckPoint=0\nwaitHint=0\npid=1\nother=2\n",
                          "state=4\nexitCode=0\ncheckPoint=0\nwaitHint=0\npid=1"}) {
    writeStatus(bad);
    EXPECT_EQ(manager->queryStatus("twclient", q), ERROR_INVALID_DATA) << bad;
  }
  ::close(lock);
}

TEST_F(FileServiceManagerTest, AServiceThatNeverReportsDidNotStart) {
  ASSERT_EQ(create("\"/bin/false\" -n"), ERROR_SUCCESS);
  EXPECT_EQ(manager->startService("twclient"), ERROR_SERVICE_REQUEST_TIMEOUT);
  ServiceHost::Deps deps;
  deps.manager = manager.get();
  deps.tickCount = [] { return 0u; };
  deps.sleep = [](uint32_t) {};
  ServiceHost host(deps);
  LocalApplication::Deps appDeps;
  LocalApplication app(appDeps);
  app.runAsService = true;
  EXPECT_FALSE(host.startService(app));
  wxLog::FlushActive();
  EXPECT_TRUE(collector->contains(
      "Tarnwell Client USB Sharing service StartService failed, error 1053 (The service did not respond to the "
      "start or control request in a timely fashion.)"));
  EXPECT_EQ(manager->deleteService("twclient"), ERROR_SUCCESS);
  ASSERT_EQ(create("\"/nonexistent/twui\" -n"), ERROR_SUCCESS);
  EXPECT_EQ(manager->startService("twclient"), ERROR_FILE_NOT_FOUND);
}

// ---- systemd ------------------------------------------------------------------

namespace {

// A recording systemctl: every call is a line of its log; "show" prints the
// file "show"; a file "fail-<verb>" makes that verb fail.
class SystemdServiceManagerTest : public TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    units = root + "/units";
    ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
    fake = root + "/systemctl";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "echo \"$*\" >>\"$d/calls\"\n"
                           "[ -e \"$d/fail-$1\" ] && exit 1\n"
                           "[ \"$1\" = show ] && cat \"$d/show\"\n"
                           "exit 0\n";
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  }
  void state(const std::string& active, const std::string& status = "0") {
    std::ofstream(root + "/show") << "ActiveState=" << active << "\nMainPID=42\nExecMainStatus=" << status << "\n";
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(root + "/calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ::unlink((root + "/calls").c_str());
    return lines;
  }
  ServiceRecord record() {
    ServiceRecord r;
    r.name = "twclient";
    r.displayName = "Tarnwell Client USB Sharing";
    r.description = "Provides virtualized access to USB devices over a network";
    r.commandLine = R"("/opt/tw ui/twui" -n --log="/var/log/a%b$c.log" --config="/etc/tw \"q\".ini")";
    return r;
  }
  std::string units, fake;
};

}  // namespace

TEST_F(SystemdServiceManagerTest, RegistersEnablesAndRemovesTheUnit) {
  SystemdServiceManager manager(units, fake);
  EXPECT_EQ(manager.openManager(), 0u);
  EXPECT_EQ(SystemdServiceManager(root + "/none", fake).openManager(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(manager.openService("twclient"), ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_EQ(manager.createService(record()), 0u);
  // Every argument arrives as given: blanks, quotes, and "%" and "$" that
  // systemd would otherwise expand.
  EXPECT_EQ(slurp(units + "/twclient.service"),
            "[Unit]\n"
            "Description=Tarnwell Client USB Sharing\n"
            "# Provides virtualized access to USB devices over a network\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/tw ui/twui\" \"-n\" \"--log=/var/log/a%%b$$c.log\" \"--config=/etc/tw \\\"q\\\".ini\"\n"
            "KillSignal=SIGTERM\n"
            "TimeoutStopSec=35\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat st{};
  ASSERT_EQ(::stat((units + "/twclient.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload", "enable twclient.service"}));
  EXPECT_EQ(manager.createService(record()), ERROR_SERVICE_EXISTS);

  ServiceRecord broken = record();
  broken.name = "other";
  broken.commandLine += "\nExecStartPre=/bin/sh";
  EXPECT_EQ(manager.createService(broken), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(manager.openService("other"), ERROR_SERVICE_DOES_NOT_EXIST);

  // A refused enable leaves nothing registered.
  std::ofstream(root + "/fail-enable");
  broken = record();
  broken.name = "refused";
  EXPECT_EQ(manager.createService(broken), ERROR_ACCESS_DENIED);
  EXPECT_EQ(manager.openService("refused"), ERROR_SERVICE_DOES_NOT_EXIST);
  calls();

  EXPECT_EQ(manager.deleteService("twclient"), 0u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"disable twclient.service", "daemon-reload"}));
  EXPECT_EQ(manager.openService("twclient"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager.deleteService("twclient"), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(SystemdServiceManagerTest, StatesStartsAndStops) {
  SystemdServiceManager manager(units, fake);
  ServiceQuery q;
  EXPECT_EQ(manager.queryStatus("twclient", q), ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_EQ(manager.createService(record()), 0u);
  struct {
    const char* active;
    const char* status;
    ErrorCode query;
    int state;
    uint32_t exitCode, controls;
    ErrorCode start, stop;
  } rows[] = {
      {"active", "0", 0, SERVICE_RUNNING, 0, 0x41, ERROR_SERVICE_ALREADY_RUNNING, 0},
      {"activating", "0", 0, SERVICE_START_PENDING, 0, 0, ERROR_SERVICE_ALREADY_RUNNING,
       ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {"deactivating", "0", 0, SERVICE_STOP_PENDING, 0, 0x41, 0, 0},
      {"inactive", "0", 0, SERVICE_STOPPED, 0, 0x41, 0, ERROR_SERVICE_NOT_ACTIVE},
      {"inactive", "1", 0, SERVICE_STOPPED, ERROR_PROCESS_ABORTED, 0x41, 0, ERROR_SERVICE_NOT_ACTIVE},
      {"failed", "0", 0, SERVICE_STOPPED, ERROR_PROCESS_ABORTED, 0x41, 0, ERROR_SERVICE_NOT_ACTIVE},
      {"bogus", "0", ERROR_INVALID_DATA, 0, 0, 0, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.active) + " " + r.status);
    state(r.active, r.status);
    q = ServiceQuery{};
    EXPECT_EQ(manager.queryStatus("twclient", q), r.query);
    EXPECT_EQ(q.state, r.state);
    EXPECT_EQ(q.exitCode, r.exitCode);
    EXPECT_EQ(q.controls, r.controls);
    calls();
    EXPECT_EQ(manager.startService("twclient"), r.start);
    auto c = calls();
    EXPECT_EQ(c.back() == "start twclient.service", r.start == 0) << c.back();
    EXPECT_EQ(manager.controlStop("twclient"), r.stop);
    c = calls();
    EXPECT_EQ(c.back() == "stop --no-block twclient.service", r.stop == 0) << c.back();
  }
  state("inactive");
  std::ofstream(root + "/fail-start");
  EXPECT_EQ(manager.startService("twclient"), ERROR_SERVICE_REQUEST_TIMEOUT);
  std::ofstream(root + "/fail-show");
  EXPECT_EQ(manager.queryStatus("twclient", q), ERROR_ACCESS_DENIED);
}
