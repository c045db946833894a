/*
 * Edits the hot keys of one device through two choice controls in a modal dialog. The stored
 * setting is parsed into a HotKeyChoices model, which supplies the items and selection of both
 * controls. A pick goes to the model first, then the other control is refilled from it. OK stores
 * the model's result and posts a bus event, while Cancel just ends the dialog.
 */
#include "gui/hot_keys_dialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/xrc/xmlres.h>

#include "common/Application.h"
#include "common/bus.h"
#include "common/bus_ids.h"
#include "gui/wx_prompts.h"
#include "resources/language.h"

namespace tw {

HotKeysController::HotKeysController(wxWindow* parent, Application& app, const wxString& product,
                                     const wxString& serverSerial, uint32_t address)
    : app_(app) {
  dialog_ = wxXmlResource::Get()->LoadDialog(parent, "hotKeysDialog");
  // Without a dialog, result_ stays 0, which is neither wxID_OK nor wxID_CANCEL.
  if (!dialog_) return;
  lists_[HotKeyChoices::kUse] = XRCCTRL(*dialog_, "useChoice", wxChoice);
  lists_[HotKeyChoices::kStop] = XRCCTRL(*dialog_, "stopUsingChoice", wxChoice);
  choices_ = std::make_unique<HotKeyChoices>(loadHotKeys(), serverSerial, address, translate("HOTKEYS_NONE"));
  for (auto list : {HotKeyChoices::kUse, HotKeyChoices::kStop}) {
    show(list);
    lists_[list]->Bind(wxEVT_CHOICE, [this, list](wxCommandEvent&) { onChoice(list); });
  }
  XRCCTRL(*dialog_, "okButton", wxButton)->Bind(wxEVT_BUTTON, &HotKeysController::onOk, this);
  XRCCTRL(*dialog_, "cancelButton", wxButton)->Bind(wxEVT_BUTTON, &HotKeysController::onCancel, this);
  // Escape is Cancel: nothing written, nothing posted.
  dialog_->SetEscapeId(XRCID("cancelButton"));
  dialog_->SetTitle(translate("HOTKEYS_DIALOG_TITLE") + " (" + product + ")");
  // The document's sizer shrank it to its contents: 400 by 300 unless a
  // language needs more.
  wxSize size = dialog_->GetMinSize();
  // IncTo raises each dimension separately: a minimum of 450 by 200 becomes 450 by 300.
  size.IncTo(wxSize(400, 300));
  dialog_->SetSize(size);
  dialog_->CentreOnParent();
  // The handlers run inside this call, with the constructor still on the stack, so the controls,
  // model and bindings must be complete before it.
  result_ = ModalGuard::instance().run(*dialog_);
}

HotKeysController::~HotKeysController() {
  if (dialog_) dialog_->Destroy();
}

std::vector<HotKeyEntry> HotKeysController::loadHotKeys() {
  wxString stored;
  app_.configReadString(kKey, stored, "");
  return readHotKeys(stored);
}

void HotKeysController::saveHotKeys(const std::vector<HotKeyEntry>& entries) {
  app_.configWriteString(kKey, writeHotKeys(entries));
  // Posted after the write, so a handler that reads the setting finds the new keys.
  busPost(BUS_HOTKEYS_CHANGED);
}

// Fills the control from the model; the control sorts what it is given.
void HotKeysController::show(HotKeyChoices::List list) {
  wxChoice& control = *lists_[list];
  control.Freeze();
  control.Clear();
  for (const wxString& item : choices_->items(list)) control.Append(item);
  // A selection that is not among the items leaves the control with none.
  if (!control.SetStringSelection(choices_->selection(list))) control.SetSelection(wxNOT_FOUND);
  control.Thaw();
}

void HotKeysController::onChoice(HotKeyChoices::List list) {
  choices_->select(list, lists_[list]->GetStringSelection());
  // Only the other list changes: its items, and its selection when it lost it.
  show(list == HotKeyChoices::kUse ? HotKeyChoices::kStop : HotKeyChoices::kUse);
}

void HotKeysController::onOk(wxCommandEvent&) {
  saveHotKeys(choices_->result());
  dialog_->EndModal(wxID_OK);
}

void HotKeysController::onCancel(wxCommandEvent&) { dialog_->EndModal(wxID_CANCEL); }

}  // namespace tw
