#pragma once
// A bound LocalApplication with a settings file, a manual delayed-post clock,
// a connection table filled by hand and a spy on the ids the handlers post.
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "app/bus_guard.h"
#include "app/local_application.h"
#include "common/payloads.h"
#include "platform/process.h"
#include "tests/app/app_fixture.h"
#include "tests/support/pump.h"

namespace tw::test {

// Keeps a copy of every event of its ids and passes each on.
class EventSpy {
 public:
  explicit EventSpy(std::vector<int> ids) : ids_(std::move(ids)) {
    for (int id : ids_) busBind(id, this, &EventSpy::onEvent);
  }
  ~EventSpy() {
    for (int id : ids_) busUnbind(id, this, &EventSpy::onEvent);
  }
  std::vector<BusEvent> events;
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(e.GetId());
    return out;
  }
  size_t count(int id) const {
    size_t n = 0;
    for (const auto& e : events) n += e.GetId() == id;
    return n;
  }
  void clear() { events.clear(); }

 private:
  void onEvent(BusEvent& evt) {
    events.push_back(evt);
    passOn(evt);
  }
  std::vector<int> ids_;
};

class DeviceUseTest : public TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    BusGuard::instance().open();
    LocalApplication::Deps d;
    d.launcher = &launcher;
    d.translate = [](const wxString& key) { return key; };
    app = std::make_unique<LocalApplication>(d);
    app->delayedPoster = std::make_unique<DelayedPoster>(true);
    configPath = root + "/cfg.ini";
    app->config.load(wxString::FromUTF8(configPath.c_str()));
    app->bindBusHandlers();
  }
  void TearDown() override {
    app.reset();
    TempWorld::TearDown();
  }

  // A connection with one server and the given devices.
  void addConnection(uint16_t id, const wxString& name, const wxString& serial, const wxString& iface = "") {
    auto state = std::make_unique<ConnectionState>();
    ConnectionEvent ev;
    ev.connectionId = id;
    ev.serverName = name;
    ev.serverSerial = serial;
    ev.interfaceName = iface;
    state->storeEvent(ev);
    app->connectionStates[id] = std::move(state);
  }
  static DeviceEvent device(uint16_t connectionId, uint32_t address, uint8_t state, bool ours = false,
                            uint16_t vid = 0x046d, uint16_t pid = 0x0825) {
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = state;
    d.idVendor = vid;
    d.idProduct = pid;
    d.connectionUUID[0] = 1;
    d.boundConnectionUUID[0] = ours ? 1 : 2;
    return d;
  }
  void addDevice(const DeviceEvent& d) { app->connectionStates[d.connectionId]->devices.push_front(d); }

  wxString entry(const wxString& key) {
    wxString v;
    if (!app->configReadString(key, v)) return "<absent>";
    return v;
  }
  std::string fileText() {
    std::ifstream in(configPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void pump() { pumpPending(); }

  platform::FakeProcessLauncher launcher;
  std::unique_ptr<LocalApplication> app;
  std::string configPath;
};

}  // namespace tw::test
