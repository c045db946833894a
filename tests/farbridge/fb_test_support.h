#pragma once
// Shared pieces of farbridge's core tests: a temporary working directory, a
// view that records what it was told, and fixed sources of time and ids.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "farbridge/core/cui_core.h"

namespace fbtest {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Runs each test in a fresh directory of its own, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[] = "/tmp/fbtest.XXXXXX";
    ASSERT_NE(::mkdtemp(buf), nullptr);
    dir_ = buf;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (::chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldCwd_;
    if (!dir_.empty() && dir_.rfind("/tmp/fbtest.", 0) == 0) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }
  }
  std::string dir_, oldCwd_;
};

class RecordingView : public farbridge::CuiView {
 public:
  struct Box {
    std::string text, title;
  };
  void messageBox(const std::string& text, const std::string& title) override { boxes.push_back({text, title}); }
  void setEntries(const std::vector<std::string>& e, int sel) override {
    entries = e;
    selected = sel;
  }
  void setEntry(int index, const std::string& text, int sel) override {
    ++entryUpdates;
    if (index >= 0 && static_cast<size_t>(index) < entries.size()) entries[static_cast<size_t>(index)] = text;
    selected = sel;
  }
  void setDescription(const std::string& text) override { description = text; }
  void setLog(const std::string& text) override {
    log = text;
    ++logUpdates;
  }
  void setServer(const std::string& name) override { server = name; }
  void showDetails(const farbridge::DeviceDetails& d) override {
    details = d;
    ++detailsShown;
    description = d.description;
    log = d.log;
    if (d.fillServer) server = d.server;
    controls = d.controls;
  }
  void showProtocolControls(const farbridge::ProtocolControls& c, const farbridge::DeviceSettings* serial) override {
    controls = c;
    if (serial) serialReset = *serial;
  }
  farbridge::DeviceSettings readSettings() override { return settings; }
  int listSelection() override { return selected; }
  void setTitle(const std::string& t) override { title = t; }
  void setNodeTimer(bool on) override { timer = on; }
  void post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  // Runs what was posted, as the main thread's event loop would.
  int pump() {
    int n = 0;
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return n;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
      ++n;
    }
  }

  std::vector<Box> boxes;
  std::vector<std::string> entries;
  int selected = -2;
  int entryUpdates = 0;
  int logUpdates = 0;
  std::string description, log, server, title;
  bool timer = false;
  farbridge::DeviceDetails details;
  int detailsShown = 0;
  farbridge::ProtocolControls controls;
  farbridge::DeviceSettings settings;     // what readSettings() answers
  farbridge::DeviceSettings serialReset;  // the last serial selection shown

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

class ScriptedDialogs : public farbridge::CuiDialogs {
 public:
  bool showPolicy() override {
    ++policyShown;
    return agree;
  }
  bool showParam(Params& p) override {
    ++paramShown;
    if (!paramOk) return false;
    p = params;
    return true;
  }
  bool showRename(const std::string& device, std::string& n, std::string& d) override {
    shownFor = device;
    n = newName;
    d = newDesc;
    return ok;
  }
  bool showReboot(const std::string& device) override {
    shownFor = device;
    return ok;
  }
  bool showResetSrvr(const std::string& device, const std::string& current, std::string& chosen) override {
    shownFor = device;
    currentRegion = current;
    chosen = chosenRegion;
    return ok;
  }
  bool askYesNo(const std::string& text, const std::string&) override {
    questions.push_back(text);
    return yes;
  }
  int popupMenu(int, int) override {
    ++menusShown;
    return menuChoice;
  }
  bool agree = true;
  int policyShown = 0;
  bool paramOk = true;
  Params params;
  int paramShown = 0;
  bool ok = true;
  std::string shownFor, newName, newDesc, currentRegion, chosenRegion;
  bool yes = true;
  std::vector<std::string> questions;
  int menuChoice = 0;
  int menusShown = 0;
};

class ManualClock : public farbridge::Clock {
 public:
  uint32_t NowSeconds() override { return now; }
  std::atomic<uint32_t> now{60};
};

class FixedMachineId : public farbridge::MachineId {
 public:
  std::string Get() override { return id; }
  std::string id = "0000000D756E654700000000BFEBFBFF";
};

// GUIDs 00000000000040008000000000000001, ...2, ... unless fixed.
class CountingGuids : public farbridge::GuidSource {
 public:
  std::string NewGuidText() override {
    if (!fixed.empty()) return fixed;
    char buf[40];
    std::snprintf(buf, sizeof buf, "0000000000004000800000%010X", ++n);
    return buf;
  }
  std::string fixed;
  unsigned n = 0;
};

class NoHttps : public farbridge::HttpsClient {
 public:
  farbridge::HttpsReply Get(const std::string&, uint16_t, const std::string& path) override {
    paths.push_back(path);
    return reply;
  }
  farbridge::HttpsReply reply;
  std::vector<std::string> paths;
};

// Everything a CuiCore needs, with fakes; tests replace pieces.
struct Harness {
  RecordingView view;
  ScriptedDialogs dialogs;
  ManualClock clock;
  FixedMachineId machine;
  CountingGuids guids;
  NoHttps https;
  tw::platform::FakeProcessControl processes;
  farbridge::CuiDeps deps(farbridge::HttpsClient* web = nullptr, tw::platform::ProcessControl* procs = nullptr,
                          farbridge::LinkSocketFactory* sockets = nullptr) {
    farbridge::CuiDeps d;
    d.view = &view;
    d.dialogs = &dialogs;
    d.clock = &clock;
    d.machine = &machine;
    d.guids = &guids;
    d.https = web ? web : &https;
    d.processes = procs ? procs : &processes;
    d.sockets = sockets;
    return d;
  }
};

inline std::string DeviceXml(const std::vector<std::vector<std::string>>& devices, const std::string& root = "ptdev") {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">\n";
  for (const auto& d : devices) {
    x += "<device><name>" + d[0] + "</name><uuid>" + d[1] + "</uuid>";
    if (d.size() > 2) x += "<srvr>" + d[2] + "</srvr>";
    if (d.size() > 3) x += "<desc>" + d[3] + "</desc>";
    x += "</device>\n";
  }
  return x + "</" + root + ">\n";
}

inline std::string Uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032X", n);
  return buf;
}

}  // namespace fbtest
