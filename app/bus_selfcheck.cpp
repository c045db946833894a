// The bus self-check of a start without a display: a worker thread posts one
// event per pipe payload class; the main thread prints the XML text of each as
// it arrives, then the check ends.
#include <cstdio>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>

#include "common/bus.h"
#include "common/payloads.h"
#include "app/bus_selfcheck.h"

namespace {

using namespace tw;

// Has to equal the number of posts in postOnePerClass and of bindings in bindAll. If it is too
// high the loop waits forever; if it is too low the check ends before the last texts are printed.
constexpr int kPayloadCount = 11;

// Runs on the worker thread. The values are fixed, so the printed text can be compared between
// runs.
void postOnePerClass() {
  StringPayload text;
  text.string = "DRIVER,trace";
  busPost(BUS_TRACE_COMMAND, text);
  HostPortPayload hub;
  hub.host = "hub.example";
  hub.port = 7575;
  busPost(BUS_MANUAL_HUB_ADD, hub);
  ReversePayload reverse;
  reverse.serverSerial = "TW-0001";
  reverse.clientHost = "10.0.0.2";
  reverse.clientPort = 7576;
  busPost(BUS_ADD_REVERSE_CLIENT, reverse);
  busPost(BUS_USE_DEVICE, QualifiedAddressPayload(7, 3));
  busPost(BUS_CUSTOM_EVENT, AddressConnIdStringPayload(7, 3, "port=on"));
  SetDeviceNicknamePayload nickname;
  nickname.address = 7;
  nickname.connectionId = 3;
  nickname.idVendor = 0x0403;
  nickname.idProduct = 0x6001;
  nickname.deviceSerial = "A1B2";
  // The ampersand is special in XML and the u-umlaut takes two bytes in UTF-8, so this payload
  // shows how both come through.
  nickname.nickname = wxString::FromUTF8("Büro & Lab");
  busPost(BUS_SET_DEVICE_NICKNAME, nickname);
  IgnoreDevicePayload ignore;
  ignore.idVendor = 0x0403;
  ignore.idProduct = 0x6001;
  ignore.connectionId = 3;
  ignore.deviceSerial = "A1B2";
  ignore.qualifyBySerial = true;
  busPost(BUS_IGNORE_DEVICE_REQUEST, ignore);
  RenameServerPayload rename;
  rename.serverSerial = "TW-0001";
  rename.serverName = "Lab hub";
  busPost(BUS_RENAME_SERVER, rename);
  ToggleAutoUsePayload toggle;
  toggle.serverSerial = "TW-0001";
  toggle.serverName = "Lab hub";
  toggle.idProduct = 0x6001;
  toggle.idVendor = 0x0403;
  toggle.address = 7;
  toggle.connectionId = 3;
  toggle.state = 1;
  busPost(BUS_TOGGLE_AUTO_USE_DEVICE, toggle);
  ToggleSkyreachPayload rendezvous;
  rendezvous.on = true;
  rendezvous.serverSerial = "TW-0001";
  busPost(BUS_TOGGLE_SERVER_RENDEZVOUS, rendezvous);
  ConnectionLatencyStatisticPayload latency;
  latency.connectionId = 3;
  latency.latency = 12.5f;
  latency.connectionName = "Lab hub";
  busPost(BUS_CONNECTION_LATENCY, latency);
}

class SelfCheckApp : public wxAppConsole {
 public:
  // Leaves out the base OnInit, which would parse the command line.
  bool OnInit() override {
    std::printf("twui 5.1.4\n");
    std::fflush(stdout);
    // The handlers must be in place before the worker starts, or its first events could arrive
    // with nobody to print them.
    bindAll(true);
    worker_ = std::thread(postOnePerClass);
    return true;
  }

  int OnExit() override {
    // Destroying a thread that is still joinable terminates the process, so the worker is joined
    // before the object goes away.
    if (worker_.joinable()) worker_.join();
    bindAll(false);
    return wxAppConsole::OnExit();
  }

 private:
  // Events are handled on the main thread, so the counter needs no lock. It also rises when the
  // payload has the wrong class: the text is then missing, but the loop still ends.
  template <class T>
  void onPayload(BusEvent& evt) {
    if (auto p = requirePayload<T>(evt)) {
      std::fputs(p->serialize(evt.GetId()).utf8_str().data(), stdout);
      std::fflush(stdout);
    }
    if (++received_ == kPayloadCount) ExitMainLoop();
  }

  // Names the handler once for both directions, so that the unbind matches the earlier bind.
  template <class T>
  void bindOne(bool on, int id) {
    if (on) {
      busBind(id, this, &SelfCheckApp::onPayload<T>);
    } else {
      busUnbind(id, this, &SelfCheckApp::onPayload<T>);
    }
  }

  // Each id is paired with the payload class that postOnePerClass sends under it; with a different
  // class, requirePayload would yield nothing to print.
  void bindAll(bool on) {
    bindOne<StringPayload>(on, BUS_TRACE_COMMAND);
    bindOne<HostPortPayload>(on, BUS_MANUAL_HUB_ADD);
    bindOne<ReversePayload>(on, BUS_ADD_REVERSE_CLIENT);
    bindOne<QualifiedAddressPayload>(on, BUS_USE_DEVICE);
    bindOne<AddressConnIdStringPayload>(on, BUS_CUSTOM_EVENT);
    bindOne<SetDeviceNicknamePayload>(on, BUS_SET_DEVICE_NICKNAME);
    bindOne<IgnoreDevicePayload>(on, BUS_IGNORE_DEVICE_REQUEST);
    bindOne<RenameServerPayload>(on, BUS_RENAME_SERVER);
    bindOne<ToggleAutoUsePayload>(on, BUS_TOGGLE_AUTO_USE_DEVICE);
    bindOne<ToggleSkyreachPayload>(on, BUS_TOGGLE_SERVER_RENDEZVOUS);
    bindOne<ConnectionLatencyStatisticPayload>(on, BUS_CONNECTION_LATENCY);
  }

  std::thread worker_;
  int received_ = 0;
};

}  // namespace

namespace tw {

int runBusSelfCheck(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // An argument vector ends with a null pointer, which the copy of the range does not include.
  args.push_back(nullptr);
  int one = 1;  // the check takes no options of the client
  (void)argc;
  // The instance has to be set before wxEntry, which would otherwise have no SelfCheckApp to run.
  // The toolkit deletes it during its cleanup.
  wxAppConsole::SetInstance(new SelfCheckApp);
  return wxEntry(one, args.data());
}

}  // namespace tw
