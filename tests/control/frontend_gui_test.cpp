// The service's front-end with its real window and boxes, on a display of its
// own, against a scripted service: the poller fills the window, and a lost
// service gives one box on the window thread, then the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <wx/hyperlink.h>
#include <wx/xrc/xmlres.h>

#include "common/bus_guard.h"
#include "control/service_gui_application.h"
#include "gui/gui_controller.h"
#include "gui/logic/tree_data.h"
#include "gui/wx_prompts.h"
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

const char* const kHubReport = R"(<clientState>
    <server>
        <connection connectionId="1" serverName="Service Hub" serverSerial="SN1" state="3" serverMajor="4" serverMinor="1" serverRevision="9" uuid="01000000000000000000000000000000"/>
    </server>
</clientState>
)";

// The front-end's window over a scripted service that knows one hub: what
// a test needs to open its dialogs and see where their requests went.
class FrontEndWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twfedlg.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream(dir + "/state.xml") << kHubReport;
  }
  void TearDown() override {
    frontEnd.reset();
    app.reset();
    svc.reset();
    settleGui(50);
    std::system(("rm -rf " + dir).c_str());
  }

  void start(std::vector<std::string> replies) {
    std::vector<std::string> args = {"--reply", "IS SERVICE=TRUE", "--reply", "VERSION=5.1.4", "--reply",
                                     "CONFIG_READ_STRING,/General/Language=EN-US", "--reply",
                                     "CONFIG_READ_BOOL=0", "--reply", "CONFIG_READ_INT=0", "--reply",
                                     "CONFIG_READ_LONG=0"};
    for (auto& r : replies) {
      args.push_back("--reply");
      args.push_back(r);
    }
    args.push_back("--states");
    args.push_back(dir + "/state.xml");
    svc = std::make_unique<FakeSvc>(dir, args);
    ASSERT_TRUE(svc->ready);
    BusGuard::instance().open();
    ServiceFrontEnd::Deps deps = serviceFrontEndDeps(*wxTheApp, launcher);
    deps.endProcess = [this](int code) { ended.push_back(code); };
    deps.executablePath = [] { return std::string("/opt/twui"); };
    app = std::make_unique<PipeApplication>(svc->send());
    frontEnd = std::make_unique<ServiceFrontEnd>(*app, deps);
    ASSERT_TRUE(frontEnd->OnInit());
    window = dynamic_cast<GUIController*>(frontEnd->controller());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(LoopUntil([&] { return static_cast<bool>(window->treeRules().serverItem(1)); }, 30000));
  }

  ConnectionEvent hub() {
    auto* data = dynamic_cast<ConnectionTreeItemData*>(window->view().data(window->treeRules().serverItem(1)));
    return data ? data->event : ConnectionEvent();
  }

  bool svcSaw(const std::string& request) const {
    for (const std::string& line : svc->log())
      if (line == request) return true;
    return false;
  }

  std::string dir;
  platform::FakeProcessLauncher launcher;
  std::vector<int> ended;
  std::unique_ptr<FakeSvc> svc;
  std::unique_ptr<PipeApplication> app;
  std::unique_ptr<ServiceFrontEnd> frontEnd;
  GUIController* window = nullptr;
};

void clickLink(wxDialog* d, const char* name) {
  wxHyperlinkEvent e(d, wxXmlResource::GetXRCID(name), "");
  d->FindWindow(wxXmlResource::GetXRCID(name))->GetEventHandler()->ProcessEvent(e);
}

// The server's properties in the front-end: the ignored devices, which the
// service cannot relay, give a box and leave the dialog open, so no Unignore
// is lost; the information page opens through the front-end's launcher.
TEST_F(FrontEndWindow, PropertiesRefusesWhatTheServiceCannotRelay) {
  start({"CONFIG_READ_STRING,/General/SkyreachInfoURL=https://info.example/skyreach"});
  ModalSteps steps;
  std::vector<bool> stillOpen;
  wxDialog* properties = nullptr;
  steps.add([&](wxDialog* d) {
    properties = d;
    clickLink(d, "manageIgnoresLink");
    return 0;
  });
  steps.message();
  steps.add([&](wxDialog* d) {
    stillOpen.push_back(d == properties && d->IsModal());
    clickLink(d, "skyReachLabelLink");
    return wxID_OK;
  });
  const ConnectionEvent server = hub();
  ASSERT_EQ(server.serverSerial, "SN1");
  EXPECT_TRUE(duringModal(steps, [&] {
    window->view().select(window->treeRules().serverItem(1));
    window->runCommand("serverPropertiesMenuItem");
  }, 60000));
  const std::string refusal = "Currently unavailable when running the client as a service|Tarnwell Client";
  EXPECT_EQ(steps.messages, std::vector<std::string>{refusal});
  EXPECT_EQ(stillOpen, std::vector<bool>{true});
  bool opened = false;
  for (const auto& c : launcher.calls())
    opened = opened || (c.kind == "shellOpen" && c.program == "xdg-open" &&
                        c.params.find("https://info.example/skyreach") != std::string::npos);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(ended.empty());
}

// Defaults in the front-end: the request to forget the settings goes to the
// service by the front-end's own pipe, and the service is restarted as the
// window ends with the settings dialog still on its way out.
TEST_F(FrontEndWindow, DefaultsAskTheServiceAndRestartIt) {
  start({"DELETE_CONFIG_ON_EXIT=OK"});
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    ClickButton(d, wxXmlResource::GetXRCID("settingsDefaultsButton"));
    return 0;
  });
  steps.message(wxID_YES);
  EXPECT_TRUE(duringModal(steps, [&] { window->runCommand("settingsMenuItem"); }, 60000));
  ASSERT_TRUE(LoopUntil([&] { return !ended.empty(); }, 30000));
  EXPECT_TRUE(svcSaw("DELETE_CONFIG_ON_EXIT"));
  EXPECT_EQ(ModalGuard::instance().open(), 0);
  bool restarted = false;
  for (const auto& c : launcher.calls()) restarted = restarted || (c.kind == "shellRunAs" && c.params == "-w");
  EXPECT_TRUE(restarted);
}

}  // namespace
}  // namespace tw::test
