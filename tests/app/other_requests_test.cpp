#include <chrono>

#include "tests/app/device_use_fixture.h"

using namespace tw;
using namespace std::chrono_literals;
using test::EventSpy;

namespace {

class OtherRequestsTest : public test::DeviceUseTest {
 protected:
  void SetUp() override {
    DeviceUseTest::SetUp();
    addConnection(1, "hub", "SN1");
    DeviceEvent d = device(1, 7, 1);
    d.serverSerial = "SN1";
    d.deviceSerial = "DS";
    addDevice(d);
  }
  wxString customEvent(const wxString& text, int expectId) {
    EventSpy spy({BUS_SET_CONFIG_ENTRY, BUS_SERVER_CUSTOM_EVENT, BUS_PORT_POWER_REQUEST, BUS_PORT_POWER_CONTROL});
    busPost(BUS_CUSTOM_EVENT, AddressConnIdStringPayload(7, 1, text));
    pump();
    if (spy.events.empty() || spy.events[0].GetId() != expectId) return "<wrong or none>";
    if (auto s = payloadAs<AddressConnIdStringPayload>(spy.events[0])) return s->string;
    return "";
  }
};

}  // namespace

TEST_F(OtherRequestsTest, CustomEventsAndHookDefinitions) {
  EXPECT_EQ(customEvent("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=notify $ADDRESS$ $SERVER_SERIAL$",
                        BUS_SET_CONFIG_ENTRY),
            "onClientAfterBind.046d.0825=notify 7 $SERVER_SERIAL$");
  EXPECT_EQ(customEvent("reset $VENDOR_ID$ $ADDRESS$ $VENDOR_ID$", BUS_SERVER_CUSTOM_EVENT), "reset 046d $ADDRESS$ 046d");
  EXPECT_EQ(customEvent("Port=On", BUS_SERVER_CUSTOM_EVENT), "Port=On");
  struct Case {
    const char* serial;
    const char* stored;
  } cases[] = {
      // The command keeps its placeholder: the hook puts the serial in when it runs.
      {"a;b", "OnClientBeforeBind.a;b=run $SERVER_SERIAL$"},
      {"x=y", "OnClientBeforeBind.x_y=run $SERVER_SERIAL$"},
      {"../General/AdminMode", "OnClientBeforeBind..._General_AdminMode=run $SERVER_SERIAL$"},
      {"SN 1;touch pwned", "OnClientBeforeBind.SN 1;touch pwned=run $SERVER_SERIAL$"},
      // Named as the hook is looked up: the line feed escaped, on one line.
      {"SN\nX", "OnClientBeforeBind.SN\\x0AX=run $SERVER_SERIAL$"},
  };
  for (const auto& c : cases) {
    app->connectionStates[1]->devices.front().serverSerial = c.serial;
    EXPECT_EQ(customEvent("OnClientBeforeBind.$SERVER_SERIAL$=run $SERVER_SERIAL$", BUS_SET_CONFIG_ENTRY), c.stored);
  }
  // Unknown address: nothing.
  EventSpy spy({BUS_SERVER_CUSTOM_EVENT});
  busPost(BUS_CUSTOM_EVENT, AddressConnIdStringPayload(8, 1, "x"));
  pump();
  EXPECT_TRUE(spy.events.empty());
}

TEST_F(OtherRequestsTest, PowerCycleIsOffThenOnASecondLater) {
  EventSpy spy({BUS_PORT_POWER_REQUEST});
  busPost(BUS_CUSTOM_EVENT, AddressConnIdStringPayload(7, 1, "power_cycle_port"));
  pump();
  pump();
  ASSERT_EQ(spy.events.size(), 1u);
  EXPECT_EQ(payloadAs<PortPowerControlPayload>(spy.events[0])->powerOn, 0);
  EXPECT_EQ(app->delayedPoster->pendingDelays(), std::vector<std::chrono::milliseconds>{1000ms});
  app->delayedPoster->advance(1000ms);
  pump();
  ASSERT_EQ(spy.events.size(), 2u);
  EXPECT_EQ(payloadAs<PortPowerControlPayload>(spy.events[1])->powerOn, 1);
  EXPECT_EQ(payloadAs<PortPowerControlPayload>(spy.events[1])->address, 7u);
}

TEST_F(OtherRequestsTest, StoreClientHook) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"onClientAfterBind.1234.5678=notepad.exe", "/Events/onClientAfterBind.1234.5678", "notepad.exe"},
      {"onClientBeforeUnbind.hub1=a=b=c", "/Events/onClientBeforeUnbind.hub1", "a=b=c"},
      {"onClientAfterBind.1234.5678=remove", "/Events/onClientAfterBind.1234.5678", "<absent>"},
      {"noequals", "noequals", "<absent>"},
      // Anything but a hook definition is refused: the text may come over the pipe.
      {"General/AdminMode=1", "General/AdminMode", "<absent>"},
      {"a=b", "a", "<absent>"},
      {"onClientX.hub1=run", "/Events/onClientX.hub1", "<absent>"},
      {"onClientAfterBind=run", "/Events/onClientAfterBind", "<absent>"},
      {"onClientAfterBind.x/../../General/AdminMode=1", "/General/AdminMode", "<absent>"},
      {"onClientAfterBind.x\\y=run", "/Events/onClientAfterBind.x\\y", "<absent>"},
      // The escape of a control character in a serial is kept; the character itself is not.
      {"onClientAfterBind.SN\\x0AX=run", "/Events/onClientAfterBind.SN\\x0AX", "run"},
      {"onClientAfterBind.SN\nX=run", "/Events/onClientAfterBind.SN\nX", "<absent>"},
      {"onClientAfterBind.SN\\x0=run", "/Events/onClientAfterBind.SN\\x0", "<absent>"},
  };
  for (const auto& c : cases) {
    busPost(BUS_SET_CONFIG_ENTRY, AddressConnIdStringPayload(0, 0, c.text));
    pump();
    EXPECT_EQ(entry(c.key), c.value) << c.text;
  }
  EXPECT_EQ(fileText().find("onClientAfterBind.1234"), std::string::npos);  // the removal is on disk
  EXPECT_EQ(fileText().find("AdminMode"), std::string::npos);
  // The last hook removed takes its group with it; the file keeps no empty "[Events]".
  for (const char* name : {"onClientBeforeUnbind.hub1", "onClientAfterBind.SN\\x0AX"}) {
    EXPECT_NE(fileText().find("[Events]"), std::string::npos) << name;
    busPost(BUS_SET_CONFIG_ENTRY, AddressConnIdStringPayload(0, 0, wxString(name) + "=Remove"));
    pump();
  }
  EXPECT_EQ(fileText().find("[Events]"), std::string::npos) << fileText();
  wxLog::FlushActive();
  EXPECT_TRUE(collector->contains("Refused to store the configuration entry \"General/AdminMode\""));
}

TEST_F(OtherRequestsTest, StopAllTraceRenameInstall) {
  auto& devices = app->connectionStates[1]->devices;
  devices.clear();
  devices.push_back(device(1, 1, 1));         // free
  devices.push_back(device(1, 2, 3, true));   // ours
  devices.push_back(device(1, 3, 3, false));  // another client's
  EventSpy spy({BUS_PERFORM_STOP_USING_DEVICE, BUS_DRIVER_COMMAND, BUS_SET_DEVICE_NICKNAME, BUS_SHOW_MESSAGE,
                BUS_APP_EXIT_REQUEST});
  auto addresses = [&] {
    std::vector<uint32_t> out;
    for (const auto& e : spy.events)
      if (auto q = payloadAs<QualifiedAddressPayload>(e)) out.push_back(q->address);
    return out;
  };
  busPost(BUS_STOP_USING_ALL);
  pump();
  EXPECT_EQ(addresses(), (std::vector<uint32_t>{2, 3}));
  spy.clear();
  busPost(BUS_STOP_USING_ALL_LOCAL);
  pump();
  EXPECT_EQ(addresses(), std::vector<uint32_t>{2});

  struct Trace {
    const char* text;
    bool driverPost;
    bool tracing;
  } traces[] = {{"driver,Xyz 1", true, false}, {"DRIVER,", false, false}, {"USER,traceMsgs=ON", false, true},
                {"other", false, true}, {"user,traceMsgs=off", false, false}};
  for (const auto& t : traces) {
    spy.clear();
    StringPayload s;
    s.string = t.text;
    busPost(BUS_TRACE_COMMAND, s);
    pump();
    pump();
    EXPECT_EQ(spy.count(BUS_DRIVER_COMMAND), t.driverPost ? 1u : 0u) << t.text;
    if (t.driverPost) {
      EXPECT_EQ(spy.events[0].GetString(), "Xyz 1");
    }
    EXPECT_EQ(app->traceMessages(), t.tracing) << t.text;
  }

  spy.clear();
  app->configWriteBool("/General/QualifyNicknameBySerial", false);
  busPost(BUS_DEVICE_RENAME_REQUEST, AddressConnIdStringPayload(2, 1, "Cam"));
  pump();
  ASSERT_EQ(spy.count(BUS_SET_DEVICE_NICKNAME), 1u);
  auto rename = payloadAs<SetDeviceNicknamePayload>(spy.events[0]);
  EXPECT_EQ(rename->deviceSerial, "");
  EXPECT_EQ(rename->nickname, "Cam");
  EXPECT_EQ(rename->idVendor, 0x046d);

  // Without an elevation program the client stays and says why.
  spy.clear();
  launcher.noElevation = "the elevation program pkexec is not installed";
  {
    EventSpy boxes({BUS_SHOW_MESSAGE});
    busPost(BUS_INSTALL_SERVICE_REQUEST);
    pump();
    ASSERT_EQ(boxes.events.size(), 1u);
    auto box = payloadAs<MessageBoxEvent>(boxes.events[0]);
    EXPECT_EQ(box->text, "Tarnwell Client cannot be installed as a service: the elevation program pkexec is not installed");
    EXPECT_EQ(box->style, wxOK | wxICON_ERROR);
  }
  EXPECT_EQ(spy.count(BUS_APP_EXIT_REQUEST), 0u);
  EXPECT_FALSE(app->installServiceOnExit);

  launcher.noElevation.clear();
  spy.clear();
  busPost(BUS_INSTALL_SERVICE_REQUEST);
  pump();
  EXPECT_EQ(spy.ids(), std::vector<int>{BUS_APP_EXIT_REQUEST});
  EXPECT_TRUE(app->installServiceOnExit);
  app->unbindBusHandlers();  // no shutdown chain in this test
}
