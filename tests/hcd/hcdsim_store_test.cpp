// hcdsim's device-setup store as the driver placeholders drive it: its
// control commands, their refusals, and the files the client's Linux layer
// reads back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/hcd_linux.h"
#include "tests/hcd/hcdsim_process.h"

using namespace tw::platform;

namespace {

// Each test starts its own daemon on a fresh directory and drives it with control commands, each
// run as a separate process whose exit code and exact output are compared. The result is then
// checked from two more sides: the plain files "nodes" and "interfaces" in that directory, and
// LinuxDeviceSetupApi opened on the same path. The daemon keeps its state between commands, so the
// steps of a test build on each other and their order matters.
const std::string GUID_USB3 = "{cd0ba15e-1596-4bc3-8327-e94ee9ea84f1}";
const std::string GUID_HCD = "{b95a5388-4167-4423-b021-fb7d8c2c8fde}";
const std::string GUID_HUB = "{4bfc3844-3f9c-4953-bb49-42e6ef852027}";

// A file that can't be opened also gives "", so comparing with "" accepts a missing file as well
// as an empty one.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// args leaves out the program path and --dir, which command() adds. output is the whole of stdout
// with its final newline; stderr isn't captured, so "" means only that nothing went to stdout.
struct Step {
  std::vector<std::string> args;
  int exitCode;
  std::string output;
};

// Uses EXPECT, so the remaining steps still run after a mismatch and one early failure can cause
// later ones. The trace line names the command at fault.
void runSteps(tw::test::HcdsimDaemon& d, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    SCOPED_TRACE(line);
    tw::test::Output o = d.command(step.args);
    EXPECT_EQ(step.exitCode, o.exitCode);
    EXPECT_EQ(step.output, o.text);
  }
}

// The newest driver of the first node of the class as the bridge finds it:
// "none" without a node, "" for a node without drivers.
std::string installedDriver(const std::string& dir, const std::string& classGuid) {
  LinuxDeviceSetupApi setup(dir);
  DevInfoSet set;
  if (setup.getClassDevs(classGuid, false, set) != ERROR_SUCCESS) return "error";
  std::string result = "none";
  if (setup.firstDevice(set) == ERROR_SUCCESS) {
    result.clear();
    DriverInfo info;
    if (setup.buildDriverList(set) == ERROR_SUCCESS && setup.enumDriver(set, 0, info) == 0)
      result = std::to_string(info.driverVersion & 0xFFFF);
  }
  setup.destroyList(set);
  return result;
}

}  // namespace

TEST(HcdsimStore, InstallEnumerateTrustAndRemove) {
  // "--installed none" starts with no driver and no node, which the first "state" step confirms.
  tw::test::HcdsimDaemon d({"--installed", "none"});
  ASSERT_TRUE(d.ready());
  char cert[] = "/tmp/hcdsim-cert-XXXXXX";
  int fd = ::mkstemp(cert);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // "trust" reads it. Only the first line should show up as the publisher's name.
  std::ofstream(cert) << "Test publisher\nsecond line\n";

  // Repeats must not pile up: the second add-node with the same id turns on the interface of the
  // existing node, and trusting the same file twice leaves one entry.
  runSteps(d, {
      {{"state"}, 0, "empty\n"},
      {{"install-driver", "--mode", "usb3", "--date", "11/16/2018", "--version", "18.15.19.111"},
       0, "ok\n"},
      // A second install replaces the first.
      {{"install-driver", "--mode", "usb3", "--date", "11/16/2018", "--version", "18.15.19.112"},
       0, "ok\n"},
      {{"add-node", "--hwid", "ROOT\\TWUSB3HC"}, 0, "ok\n"},
      {{"add-node", "--hwid", "ROOT\\TWUSB3HC", "--interface"}, 0, "ok\n"},
      {{"trust", cert}, 0, "ok\n"},
      {{"trust", cert}, 0, "ok\n"},
      {{"state"}, 0,
       "driver usb3 18.15.19.112 dated 11/16/2018\n"
       "node ROOT\\TWUSB3HC interface\n"
       "trusted Test publisher\n"},
  });
  EXPECT_EQ("ROOT\\TWUSB3HC\n", fileText(d.dir() + "/nodes"));
  EXPECT_EQ(GUID_USB3 + " " + d.dir() + "/hcd.sock\n", fileText(d.dir() + "/interfaces"));
  EXPECT_EQ("112", installedDriver(d.dir(), GUID_USB3));
  EXPECT_EQ("none", installedDriver(d.dir(), GUID_HCD));
  struct stat st;
  ASSERT_EQ(0, ::stat((d.dir() + "/nodes").c_str(), &st));
  // Exactly 0600: the owner may read and write, nobody else has access.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // The uninstaller takes the driver, the client's removal the node.
  runSteps(d, {
      {{"remove-driver", "--mode", "usb3"}, 0, "ok\n"},
      {{"remove-driver", "--mode", "usb3"}, 1, "ERROR no driver of that mode\n"},
  });
  // The node is still there without its driver, hence "" and not "none".
  EXPECT_EQ("", installedDriver(d.dir(), GUID_USB3));
  LinuxDeviceSetupApi setup(d.dir());
  DevInfoSet all;
  ASSERT_EQ(ERROR_SUCCESS, setup.getAllPresentDevs(all));
  // Starts as true so that the check for false proves removeDevice wrote it.
  bool reboot = true;
  EXPECT_EQ(ERROR_SUCCESS, setup.removeDevice(all, 0, reboot));
  EXPECT_FALSE(reboot);
  // The set still holds the removed device at index 0, so a second removal must report that it is
  // gone.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, setup.removeDevice(all, 0, reboot));
  setup.destroyList(all);
  // The node was removed through the client's API, and the daemon's own commands must see that
  // too. The trusted publisher is independent of nodes and drivers and stays.
  runSteps(d, {
      {{"remove-node", "--hwid", "ROOT\\TWUSB3HC"}, 1, "ERROR no such node\n"},
      {{"state"}, 0, "trusted Test publisher\n"},
  });
  EXPECT_EQ("", fileText(d.dir() + "/nodes"));
  EXPECT_EQ("", fileText(d.dir() + "/interfaces"));
  EXPECT_EQ("none", installedDriver(d.dir(), GUID_USB3));
  ::unlink(cert);
}

TEST(HcdsimStore, Usb2NodesAndRestartOnRemoval) {
  // "--installed" takes date and version joined by a comma, and here sets up both the driver and a
  // node with its interface.
  tw::test::HcdsimDaemon d({"--mode", "usb2", "--installed", "09/30/2017,21.41.2.514",
                            "--reboot-on-remove"});
  ASSERT_TRUE(d.ready());
  runSteps(d, {
      {{"state"}, 0, "driver usb2 21.41.2.514 dated 09/30/2017\nnode ROOT\\TWHCD interface\n"},
      {{"add-node", "--hwid", "PCI\\VEN_8086"}, 0, "ok\n"},
  });
  // The hub interface belongs to the USB2 controller.
  EXPECT_EQ(GUID_HUB + " " + d.dir() + "/hcd.sock\n", fileText(d.dir() + "/interfaces"));
  EXPECT_EQ("514", installedDriver(d.dir(), GUID_HCD));
  // Nodes are listed in the order they were added. The second was added without --interface, so it
  // has no line in "interfaces" above.
  EXPECT_EQ("ROOT\\TWHCD\nPCI\\VEN_8086\n", fileText(d.dir() + "/nodes"));
  // "reboot=1" in the answer comes from starting the daemon with --reboot-on-remove. Only the
  // named node goes; the driver and the other node stay.
  runSteps(d, {
      {{"remove-node", "--hwid", "ROOT\\TWHCD"}, 0, "ok reboot=1\n"},
      {{"state"}, 0, "driver usb2 21.41.2.514 dated 09/30/2017\nnode PCI\\VEN_8086\n"},
  });
  // A driver without a node is still listed for its class.
  EXPECT_EQ("514", installedDriver(d.dir(), GUID_HCD));
}

TEST(HcdsimStore, RefusesMalformedCommands) {
  tw::test::HcdsimDaemon d({"--installed", "none"});
  ASSERT_TRUE(d.ready());
  // This file lies in the daemon's directory and must be unlinked before the test ends, because
  // the rmdir in the daemon's destructor fails on a directory that isn't empty.
  const std::string emptyFile = d.dir() + "/empty.cer";
  std::ofstream(emptyFile).close();
  // Exit code 2 stands for arguments refused as malformed, 1 for a request that can't be carried
  // out, including every "trust" without a usable file. The version part 70000 doesn't fit in 16
  // bits; cut down it would pass as 4464. The closing "state" shows that no refused command left
  // anything behind.
  std::vector<Step> steps = {
      {{"install-driver", "--date", "11/16/2018", "--version", "1.2.3.4"}, 2, ""},
      {{"install-driver", "--mode", "usb4", "--date", "11/16/2018", "--version", "1.2.3.4"}, 2, ""},
      {{"install-driver", "--mode", "usb3", "--date", "13/16/2018", "--version", "1.2.3.4"}, 2, ""},
      {{"install-driver", "--mode", "usb3", "--date", "11/16/2018", "--version", "1.2.3"}, 2, ""},
      {{"install-driver", "--mode", "usb3", "--date", "11/16/2018", "--version", "1.2.3.70000"}, 2, ""},
      {{"remove-driver"}, 2, ""},
      {{"add-node"}, 2, ""},
      {{"add-node", "--hwid", "ROOT\\TW HCD"}, 2, ""},
      {{"remove-node", "--hwid", ""}, 2, ""},
      {{"trust"}, 1, ""},
      {{"trust", d.dir() + "/missing.cer"}, 1, ""},
      {{"trust", emptyFile}, 1, ""},
      {{"remove-node", "--hwid", "ROOT\\TWHCD"}, 1, "ERROR no such node\n"},
      {{"state"}, 0, "empty\n"},
  };
  runSteps(d, steps);
  ::unlink(emptyFile.c_str());
  // Without a daemon every command fails plainly.
  tw::test::Output o = tw::test::runTool({HCDSIM_PATH, "state", "--dir", d.dir() + "/nothing"});
  // runTool is called directly because command() would add the directory of the running daemon.
  EXPECT_EQ(1, o.exitCode);
}
