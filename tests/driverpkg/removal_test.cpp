// Removing the drivers: the walk of the installed-programs list, the quiet
// uninstall runs and the removal of the controller's device node.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_removal.h"
#include "platform/process.h"
#include "platform/registry.h"

using namespace tw;
using namespace tw::platform;

namespace {

// The present devices of a machine, by their hardware-id lists.
class FakeDevices : public DeviceSetupApi {
 public:
  std::vector<std::string> ids;  // "\0"-separated lists
  std::vector<std::string> removed;
  ErrorCode enumerateError = 0, removeError = 0;
  bool reboot = false;

  ErrorCode getClassDevs(const std::string&, bool, DevInfoSet&) override { return 50; }
  ErrorCode firstDevice(DevInfoSet) override { return 50; }
  ErrorCode buildDriverList(DevInfoSet) override { return 50; }
  ErrorCode enumDriver(DevInfoSet, uint32_t, DriverInfo&) override { return 50; }
  ErrorCode firstInterface(DevInfoSet, const std::string&) override { return 50; }
  ErrorCode interfaceDetail(DevInfoSet, char*, size_t, size_t&) override { return 50; }
  ErrorCode destroyList(DevInfoSet) override { return 0; }
  ErrorCode getAllPresentDevs(DevInfoSet& set) override {
    set = 7;
    return enumerateError;
  }
  ErrorCode deviceHardwareIds(DevInfoSet, uint32_t index, char* buffer, size_t size) override {
    if (index >= ids.size()) return ERROR_NO_MORE_ITEMS;
    if (ids[index].size() + 1 > size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, ids[index].c_str(), ids[index].size() + 1);
    return 0;
  }
  ErrorCode removeDevice(DevInfoSet, uint32_t index, bool& needsReboot) override {
    if (removeError) return removeError;
    removed.push_back(ids[index].c_str());
    needsReboot = reboot;
    return 0;
  }
};

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/twremovaltestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    ctx.launcher = &launcher;
    ctx.report = [this](const wxString& t) { reports.push_back(std::string(t.utf8_str())); };
  }
  void TearDown() override { removeFolder(root); }

  // A key below the uninstall key with value lines "name\ttype\tdata".
  void key(const std::string& relative, const std::vector<std::string>& values) {
    std::string dir = root + "/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall";
    if (!relative.empty()) dir += "/" + relative;
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    if (values.empty()) return;
    std::ofstream out(dir + "/values");
    for (const auto& v : values) out << v << "\n";
  }
  std::vector<std::string> commandsRun() const {
    std::vector<std::string> r;
    for (const auto& c : launcher.calls()) r.push_back(c.program);
    return r;
  }

  std::string root;
  FakeProcessLauncher launcher;
  FakeDevices devices;
  DriverPackageContext ctx;
  std::vector<std::string> reports;
};

TEST_F(Removal, OnlyEntriesNamingTheDriversWithACommandRun) {
  key("", {});
  key("a/b", {"DisplayName\tREG_SZ\tTarnwell twusb3hc driver", "UninstallString\tREG_SZ\t\"/x/un b\""});
  key("c", {"DisplayName\tREG_EXPAND_SZ\ttwhcd", "Other\tREG_SZ\tx",
            "UninstallString\tREG_EXPAND_SZ\t/x/un-c"});
  key("d", {"DisplayName\tREG_SZ\ttwhub only"});
  key("e", {"DisplayName\tREG_SZ\tSomething else", "UninstallString\tREG_SZ\t/x/un-e"});
  key("f", {"DisplayName\tREG_DWORD\ttwhcd", "UninstallString\tREG_SZ\t/x/un-f"});
  key("g", {"displayname\tREG_SZ\ttwhcd", "UninstallString\tREG_SZ\t/x/un-g"});
  key("h", {"DisplayName\tREG_SZ\ttwhcd", "UninstallString\tREG_SZ\t" + std::string(16385, 'x')});
  key("i", {"DisplayName\tREG_SZ\tTWHCD", "UninstallString\tREG_SZ\t/x/un-i"});
  // A link to a matching entry is not followed.
  ASSERT_EQ(::symlink((root + "/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/c").c_str(),
                      (root + "/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/z").c_str()),
            0);
  UninstallRegistry registry(root);
  uninstallDrivers(ctx, registry, devices);
  EXPECT_EQ(commandsRun(), (std::vector<std::string>{"\"/x/un b\" /q", "/x/un-c /q"}));
  EXPECT_EQ(reports, (std::vector<std::string>{"Uninstall command \"\"/x/un b\" /q\" exit code 0",
                                               "Uninstall command \"/x/un-c /q\" exit code 0"}));
}

TEST_F(Removal, MissingKeyIsReported) {
  UninstallRegistry registry(root);
  uninstallDrivers(ctx, registry, devices);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Error 0x00000002 opening key "
                             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall, ", 0),
            0u)
      << reports[0];
  EXPECT_GT(reports[0].size(), 80u);
}

TEST_F(Removal, ElevationStopsTheCommandsButNotTheDeviceRemoval) {
  key("a", {"DisplayName\tREG_SZ\ttwhcd", "UninstallString\tREG_SZ\t/x/un-a"});
  key("b", {"DisplayName\tREG_SZ\ttwhcd", "UninstallString\tREG_SZ\t/x/un-b"});
  ProcessResult elevation;
  elevation.error = ERROR_ELEVATION_REQUIRED;
  launcher.script(elevation);
  devices.ids = {std::string("ROOT\\TWHCD\0x", 12)};
  UninstallRegistry registry(root);
  uninstallDrivers(ctx, registry, devices);
  EXPECT_EQ(commandsRun(), std::vector<std::string>{"/x/un-a /q"});
  EXPECT_EQ(reports, std::vector<std::string>{
                         "ERROR, You need to run the driver uninstallation with administrator "
                         "privileges"});
  EXPECT_EQ(devices.removed, std::vector<std::string>{"ROOT\\TWHCD"});
}

TEST_F(Removal, FirstMatchingDeviceIsRemoved) {
  struct Case {
    std::vector<std::string> ids;
    bool reboot;
    ErrorCode removeError;
    std::vector<std::string> removed;
    std::vector<std::string> reports;
  } cases[] = {
      {{"PCI\\VEN_1", "ROOT\\TWHCD", "ROOT\\TWUSB3HC"}, false, 0, {"ROOT\\TWHCD"}, {}},
      {{"root\\twhcd", std::string("ACPI\\X\0ROOT\\TWHCD", 18), "ROOT\\VIZAZ3AD"},
       true, 0, {"ROOT\\VIZAZ3AD"}, {"Please reboot your computer to complete the uninstall"}},
      {{std::string(3000, 'R'), "ROOT\\TWUSB3HC"}, false, 0, {"ROOT\\TWUSB3HC"}, {}},
      {{"ROOT\\TWUSB3HC"}, false, 5, {}, {"Failed to remove Virtual HCD (00000005)"}},
      {{"USB\\ROOT_HUB"}, false, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.back());
    devices = FakeDevices();
    devices.ids = c.ids;
    devices.reboot = c.reboot;
    devices.removeError = c.removeError;
    reports.clear();
    removeVirtualHostControllers(ctx, devices);
    EXPECT_EQ(devices.removed, c.removed);
    EXPECT_EQ(reports, c.reports);
  }
  devices = FakeDevices();
  devices.enumerateError = 13;
  reports.clear();
  removeVirtualHostControllers(ctx, devices);
  EXPECT_EQ(reports, std::vector<std::string>{"HCD Remover failed to enumerate (0000000d)"});
}

}  // namespace
