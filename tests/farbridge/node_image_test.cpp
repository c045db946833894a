// The node under its real file name, as users run it. Shares a lock with every
// other test that starts a process of that name.
#include <gtest/gtest.h>

#include "fb_node_support.h"

using namespace farbridge;
using namespace fbtest;

namespace {

class NodeImageTest : public TempDirTest {};

TEST_F(NodeImageTest, DefaultNamesStartTheNodeAsDotSlashMeshlaneNode) {
  ::setenv("FAKE_NODE_PERIOD_MS", "50", 1);
  CopyFakeNode("MeshlaneNode.exe");
  WriteAll("user.policy", "0");
  WriteAll("devices.xml", DeviceXml({{"a", Uuid(1)}}));
  tw::platform::PosixProcessControl procs;
  Harness h;
  CuiCore core(h.deps(nullptr, &procs));
  ASSERT_EQ(core.StartUp(), CuiCore::StartResult::GoOn);
  EXPECT_EQ(core.clientProgram.name, "twui");
  core.running = 0;
  core.devices[0].running = true;
  ASSERT_EQ(core.StartNode(), 1);
  pid_t pid = core.nodeProcess.pid;
  ASSERT_TRUE(WaitUntil(30000, [] { return ReadAll("fake_node.log").find("config-end") != std::string::npos; }));
  EXPECT_NE(ReadAll("fake_node.log").find("argv[0]=./MeshlaneNode.exe\n"), std::string::npos);
  core.StopNode();
  EXPECT_FALSE(Alive(pid));
  core.StopStatusLink();
}

}  // namespace
