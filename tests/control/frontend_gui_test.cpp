// The service's front-end with its real window and boxes, on a display of its
// own, against a scripted service: the poller fills the window, and a lost
// service gives one box on the window thread, then the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/bus_guard.h"
#include "control/service_gui_application.h"
#include "gui/gui_controller.h"
#include "platform/process.h"
#include "resources/language.h"
#include "tests/control/fakesvc_fixture.h"
#include "tests/support/modal_steps.h"
#include "tests/support/screenshot.h"

namespace tw::test {
namespace {

const char* const kReport = R"(<clientState>
    <server>
        <connection connectionId="1" serverName="Service Hub" serverSerial="SN1" state="3" uuid="01000000000000000000000000000000"/>
        <device connectionId="1" address="11" product="HD Webcam" vendor="Acme" serverSerial="SN1" state="1" numConfigurations="1" firstInterfaceClass="14"/>
        <device connectionId="1" address="12" product="Flash Drive" vendor="Acme" serverSerial="SN1" state="1" numConfigurations="1" firstInterfaceClass="8"/>
    </server>
</clientState>
)";

TEST(ServiceFrontEndGui, PollerFillsTheWindowAndALostServiceEndsIt) {
  char tmpl[] = "/tmp/twfegui.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/state.xml") << kReport;
  FakeSvc svc(dir, {"--reply", "IS SERVICE=TRUE", "--reply", "VERSION=5.1.4", "--reply",
                    "CONFIG_READ_STRING,/General/Language=EN-US", "--reply", "CONFIG_READ_BOOL=0", "--reply",
                    "CONFIG_READ_INT=0", "--reply", "CONFIG_READ_LONG=0", "--reply", "CONFIG_WRITE_INT=OK",
                    "--reply", "CONFIG_WRITE_BOOL=OK", "--reply", "CONFIG_WRITE_STRING=OK", "--states",
                    dir + "/state.xml"});
  ASSERT_TRUE(svc.ready);
  BusGuard::instance().open();

  platform::FakeProcessLauncher launcher;
  ServiceFrontEnd::Deps deps = serviceFrontEndDeps(*wxTheApp, launcher);
  std::vector<int> ended;
  deps.endProcess = [&](int code) { ended.push_back(code); };
  deps.executablePath = [] { return std::string("/opt/twui"); };
  PipeApplication app(svc.send());
  {
    ServiceFrontEnd frontEnd(app, deps);
    ASSERT_TRUE(frontEnd.OnInit());
    auto* window = dynamic_cast<GUIController*>(frontEnd.controller());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->adminMode());
    ASSERT_TRUE(LoopUntil(
        [&] {
          TreeItem hub = window->treeRules().serverItem(1);
          return hub && window->view().children(hub).size() == 2;
        },
        30000));
    // The scripted service answers every size and flag with 0, where the real
    // one gives the defaults: size and open the window as a user would.
    window->frame()->SetSize(400, 250);
    window->tree()->ExpandAll();
    settleGui(200);
    saveScreenshot("service-frontend-window", window->frame());

    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      saveScreenshot("service-frontend-lost-box", d);
      auto* box = dynamic_cast<wxGenericMessageDialog*>(d);
      EXPECT_NE(box, nullptr);
      if (box) {
        EXPECT_EQ(S(box->GetMessage()).rfind("Polling service failed (ERROR: ", 0), 0u) << S(box->GetMessage());
        EXPECT_EQ(S(box->GetTitle()), "Tarnwell Client");
      }
      EXPECT_TRUE(ended.empty());  // the end comes after the box
      return wxID_OK;
    });
    svc.stop();
    ASSERT_TRUE(LoopUntil([&] { return steps.done() && !ended.empty(); }, 30000));
    EXPECT_EQ(ended, std::vector<int>{0});
    EXPECT_TRUE(launcher.calls().empty());
  }
  settleGui(50);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tw::test
