#pragma once
// Dialogs on a display of their own: the window document in a chosen
// language, a parent frame, scripted prompts, a bus recorder, and the keys a
// user presses.
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/uiaction.h>

#include <memory>

#include "common/bus_guard.h"
#include "common/payloads.h"
#include "common/utils.h"
#include "dialogs/wx_dialogs.h"
#include "gui/gui_controller.h"
#include "resources/language.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/modal_steps.h"
#include "tests/support/scripted_prompts.h"

namespace tw::test {

const char* const kDialogLanguages[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// The demo's hub as a connected server, for the properties dialog.
inline ConnectionEvent demoHub() {
  ConnectionEvent e;
  e.serverName = "Demo Hub";
  e.serverSerial = "DEMO-HUB-1";
  e.host = "127.0.0.1";
  e.port = 7575;
  e.interfaceName = "lo";
  e.serverMajor = 4;
  e.serverMinor = 1;
  e.serverRevision = 9;
  e.connectionId = 7;
  e.state = 3;
  e.connectedTime = localSecondsNow() - 5;
  e.remoteAdmin = true;
  e.skyReachAvailable = true;
  e.skyReachEnabled = true;
  e.skyReachId = {0x3a, 0x6f, 0x1c, 0x0e, 0x9b, 0x2d, 0x48, 0xe7, 0xa1, 0xc4, 0x5f, 0x0b, 0x6d, 0x8e, 0x2c, 0x71};
  e.skyReachPin = {0x00, 0xbc, 0x61, 0x4e};
  return e;
}

class DialogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BusGuard::instance().open();
    useLanguage("EN-US");
    parent = new wxFrame(nullptr, wxID_ANY, "Tarnwell Client", wxPoint(40, 40), wxSize(700, 560));
    parent->Show();
    settleGui(50);
  }
  void TearDown() override {
    settleGui(20);
    if (parent) parent->Destroy();
    settleGui(20);
    setLanguage("EN-US");
  }
  // Loads the window document translated into code, as the main window does.
  void useLanguage(const char* code) {
    setLanguage(code);
    FakeApplication app;
    ScriptedPrompts none;
    GUIController::Deps deps;
    deps.prompts = &none;
    WxDialogs dialogs(none);
    deps.dialogs = &dialogs;
    GUIController window("", app, false, deps);
    window.shutdown();
  }
  // A key as the dialog's key hook sees it (Escape, Delete, Tab...).
  static void press(wxWindow* focus, int key) {
    wxKeyEvent e(wxEVT_CHAR_HOOK);
    e.m_keyCode = key;
    e.SetEventObject(focus);
    focus->GetEventHandler()->ProcessEvent(e);
  }
  // The close box of the title bar.
  static void closeBox(wxDialog* d) { d->Close(); }

  wxFrame* parent = nullptr;
  FakeApplication app;
  ScriptedPrompts prompts;
};

}  // namespace tw::test
