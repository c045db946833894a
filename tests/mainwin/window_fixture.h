#pragma once
// The main window on the test's display, with the product's dialogs, over
// in-memory settings, scripted prompts and a recording hot-key layer; closed and deleted after each test.
//   class MyTest : public test::WindowFixture {};
//   TEST_F(MyTest, X) { GUIController& w = open(); w.show(); ... }
#include <gtest/gtest.h>

#include <memory>

#include "common/bus_guard.h"
#include "dialogs/wx_dialogs.h"
#include "gui/gui_controller.h"
#include "platform/hotkeys.h"
#include "resources/language.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/screenshot.h"
#include "tests/support/scripted_prompts.h"

namespace tw::test {

// A free device of a connected server, as the server reports it.
inline DeviceEvent deviceReport(uint16_t conn, uint32_t address, const wxString& product, const wxString& serial) {
  DeviceEvent d;
  d.connectionId = conn;
  d.address = address;
  d.product = product;
  d.vendor = "Acme";
  d.state = 1;
  d.serverSerial = serial;
  d.numConfigurations = 1;
  d.connectionUUID[0] = 5;
  return d;
}

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BusGuard::instance().open();
    setLanguage("EN-US");
  }
  void TearDown() override {
    close();
    settleGui(50);
    setLanguage("EN-US");
  }
  // The dependencies open() uses; a test may change them first.
  GUIController::Deps deps() {
    GUIController::Deps d;
    d.prompts = &prompts;
    d.dialogs = &dialogs;
    d.trayAvailable = [this] { return tray; };
    d.updateUrl = [this] { return updateUrl; };
    // A fresh layer for each window: a shut-down one refuses every key.
    hotKeys = std::make_unique<platform::FakeGlobalHotKeys>();
    d.hotKeys = hotKeys.get();
    return d;
  }
  GUIController& open(GUIController::Deps d, bool admin = false) {
    close();
    window = std::make_unique<GUIController>("", app, admin, d);
    return *window;
  }
  GUIController& open(bool admin = false) { return open(deps(), admin); }
  void close() {
    if (!window) return;
    window->shutdown();
    window.reset();
  }

  FakeApplication app;
  ScriptedPrompts prompts;
  WxDialogs dialogs{prompts};
  bool tray = false;
  wxString updateUrl = "http://127.0.0.1:1";
  std::unique_ptr<platform::FakeGlobalHotKeys> hotKeys;
  std::unique_ptr<GUIController> window;
};

}  // namespace tw::test
