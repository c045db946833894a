#pragma once
// Dialogs on a display of their own: the window document in a chosen
// language, a parent frame, scripted prompts, a bus recorder, and the keys a
// user presses.
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/uiaction.h>

#include <memory>

#include "common/bus_guard.h"
#include "gui/gui_controller.h"
#include "resources/language.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/modal_steps.h"
#include "tests/support/scripted_prompts.h"

namespace tw::test {

const char* const kDialogLanguages[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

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
