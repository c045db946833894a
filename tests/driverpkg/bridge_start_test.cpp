// The desktop client starting its driver bridge against the hcdsim process,
// with the placeholders on PATH. The service's start, which runs the whole
// installation, is checked with the real program in bridge_start_e2e.sh.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/local_application.h"
#include "platform/osinfo.h"
#include "platform/process.h"
#include "tests/app/app_fixture.h"
#include "tests/hcd/hcdsim_process.h"

using namespace tw;

namespace {

const char* const kUpgradeNotice =
    "The Tarnwell Client drivers will be upgraded.\n\nPlease check the taskbar during this "
    "process, the upgrade may need your authorization.";
const char* const kLoadFailed = "The Tarnwell Client drivers could not be loaded.";

class BridgeStart : public test::TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    ASSERT_EQ(0, ::mkdir((root + "/bin").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((root + "/tmp").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(HCDSIM_PATH, (root + "/bin/hcdsim").c_str()));
    ASSERT_EQ(0, ::symlink(CERTUTIL_PATH, (root + "/bin/certutil").c_str()));
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (root + "/bin:" + savedPath).c_str(), 1);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    for (const char* v : {"TWUI_HCD_MODE", "TWUI_PLACEHOLDER_FAIL", "DISPLAY", "WAYLAND_DISPLAY"})
      ::unsetenv(v);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath.c_str(), 1);
    for (const char* v : {"TMPDIR", "TWUI_HCD_DIR"}) ::unsetenv(v);
    TempWorld::TearDown();
    std::system(("rm -rf '" + root + "'").c_str());
  }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }

  std::string savedPath;
  platform::RealProcessLauncher launcher;
  platform::FakeOsInfo os;
};

// The desktop client hands the upgrade to the package itself ("/Q"); a
// package that fails leaves the bridge unloaded and says so.
TEST_F(BridgeStart, DesktopUpgradeRunsThePackageAndChecksItsExitCode) {
  test::HcdsimDaemon hcd({"--mode", "usb2", "--installed", "09/30/2017,21.41.2.514"});
  ASSERT_TRUE(hcd.ready());
  ::setenv("TWUI_HCD_DIR", hcd.dir().c_str(), 1);
  struct Row {
    const char* fail;
    int exitCode;
    bool loaded;
    const char* installed;
  } rows[] = {
      {"twdrivers.exe:1", 1, false, "21.41.2.514"},
      {nullptr, 0, true, "21.41.2.515"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exitCode);
    if (r.fail) ::setenv("TWUI_PLACEHOLDER_FAIL", r.fail, 1);
    else ::unsetenv("TWUI_PLACEHOLDER_FAIL");
    const std::string out = root + "/out.txt";
    ::unlink(out.c_str());
    const size_t before = collector->lines().size();
    bool loaded = false;
    {
      LocalApplication::Deps d;
      d.launcher = &launcher;
      d.osInfo = &os;
      LocalApplication app(d);
      CommandLineOptions o;
      o.configPath = wxString::FromUTF8((root + "/cfg.ini").c_str());
      o.redirectPath = wxString::FromUTF8(out.c_str());
      app.setOptions(o);
      // Not initialised, so the mode stays the default USB2 one.
      app.loadClientDriver();
      loaded = app.driverSlot.load() != nullptr;
      wxLog::FlushActive();
    }
    std::vector<std::string> lines;
    auto all = collector->lines();
    for (size_t i = before; i < all.size(); ++i) lines.push_back(std::string(all[i].utf8_str()));
    EXPECT_EQ(r.loaded, loaded) << joined(lines);
    EXPECT_TRUE(has(lines, "Drivers are old, they will be upgraded")) << joined(lines);
    EXPECT_TRUE(has(lines, "/twdrivers.exe\" /Q -> exit code " + std::to_string(r.exitCode)))
        << joined(lines);
    EXPECT_FALSE(has(lines, "driver install ->"));
    EXPECT_TRUE(has(lines, kUpgradeNotice));
    // Only the failure reaches the user's output.
    std::ifstream shown(out);
    std::string first;
    std::getline(shown, first);
    EXPECT_EQ(r.loaded ? "" : std::string(kLoadFailed), first);
    std::string state = hcd.command({"state"}).text;
    EXPECT_NE(state.find(std::string("driver usb2 ") + r.installed + " dated 09/30/2017\n"),
              std::string::npos)
        << state;
  }
  ::unsetenv("TWUI_PLACEHOLDER_FAIL");
  test::Output left = test::runTool({"/bin/ls", "-A", root + "/tmp"});
  EXPECT_EQ("", left.text);
}

}  // namespace
