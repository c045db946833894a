#include "gui/wx_prompts.h"

#include <algorithm>

#include <wx/busyinfo.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which declares the generic box's base.
#include <wx/generic/msgdlgg.h>
#include <wx/menu.h>
#include <wx/textdlg.h>
#include <wx/window.h>

namespace tw {

ModalGuard& ModalGuard::instance() {
  static ModalGuard guard;
  return guard;
}

void ModalGuard::endAll() {
  ++endings_;
  if (dialogs_.empty()) return;
  ending_ = true;
  endInnermost();
}

void ModalGuard::endInnermost() {
  wxDialog* d = innermost();
  // One no longer modal was ended already; its run returning ends the next.
  if (d && d->IsModal()) d->EndModal(wxID_CANCEL);
}

int ModalGuard::run(wxDialog& dialog) {
  if (ending_) return wxID_CANCEL;
  dialogs_.push_back(&dialog);
  int result = dialog.ShowModal();
  dialogs_.erase(std::remove(dialogs_.begin(), dialogs_.end(), &dialog), dialogs_.end());
  const bool ended = ending_;
  if (ending_) {
    if (!dialogs_.empty()) {
      // Back in the loop of the next one out, which can now really end.
      endInnermost();
    } else {
      ending_ = false;
    }
  }
  if (dialogs_.empty() && !whenNoneOpen_.empty()) {
    std::vector<std::function<void()>> due;
    due.swap(whenNoneOpen_);
    for (auto& fn : due) fn();
  }
  if (dialogs_.empty() && !ended && afterLastRun_) {
    std::function<void()> after = afterLastRun_;
    after();
  }
  return result;
}

void ModalGuard::whenNoneOpen(std::function<void()> fn) {
  if (dialogs_.empty()) {
    fn();
    return;
  }
  whenNoneOpen_.push_back(std::move(fn));
}

namespace {
// The generic box answers wxID_YES etc.; callers expect wxYES and friends.
int buttonOf(int id) {
  switch (id) {
    case wxID_YES: return wxYES;
    case wxID_NO: return wxNO;
    case wxID_OK: return wxOK;
    default: return wxCANCEL;
  }
}
}  // namespace

void WxPrompts::messageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent) {
  wxGenericMessageDialog box(parent, text, caption, (style & ~(wxYES_NO | wxCANCEL)) | wxOK);
  ModalGuard::instance().run(box);
}

int WxPrompts::yesNo(const wxString& text, const wxString& caption, long style, wxWindow* parent) {
  wxGenericMessageDialog box(parent, text, caption, style | wxYES_NO);
  // Without a Cancel button the toolkit turns Escape and the close box into
  // the affirmative button: a cancel gesture must answer No.
  box.SetEscapeId(wxID_NO);
  return buttonOf(ModalGuard::instance().run(box)) == wxYES ? wxYES : wxNO;
}

int WxPrompts::yesNoCancel(const wxString& text, const wxString& caption, long style, const wxString& yesLabel,
                           const wxString& noLabel, const wxString& cancelLabel, wxWindow* parent) {
  wxGenericMessageDialog box(parent, text, caption, style | wxYES_NO | wxCANCEL);
  box.SetYesNoCancelLabels(yesLabel, noLabel, cancelLabel);
  return buttonOf(ModalGuard::instance().run(box));
}

std::optional<wxString> WxPrompts::textEntry(const wxString& message, const wxString& caption,
                                             const wxString& initial, wxWindow* parent) {
  wxTextEntryDialog dialog(parent, message, caption, initial);
  if (ModalGuard::instance().run(dialog) != wxID_OK) return std::nullopt;
  return dialog.GetValue();
}

std::optional<wxString> WxPrompts::passwordEntry(const wxString& message, const wxString& caption,
                                                 wxWindow* parent) {
  wxPasswordEntryDialog dialog(parent, message, caption);
  if (ModalGuard::instance().run(dialog) != wxID_OK) return std::nullopt;
  return dialog.GetValue();
}

std::optional<wxString> WxPrompts::fileToOpen(const wxString& message, const wxString& wildcard,
                                              wxWindow* parent) {
  wxFileDialog dialog(parent, message, "", "", wildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (ModalGuard::instance().run(dialog) != wxID_OK) return std::nullopt;
  return dialog.GetPath();
}

std::optional<wxString> WxPrompts::fileToSave(const wxString& message, const wxString& wildcard,
                                              const wxString& initialName, wxWindow* parent) {
  wxFileDialog dialog(parent, message, "", initialName, wildcard, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  if (ModalGuard::instance().run(dialog) != wxID_OK) return std::nullopt;
  return dialog.GetPath();
}

int WxPrompts::popupMenu(wxWindow* window, wxMenu& menu) { return window->GetPopupMenuSelectionFromUser(menu); }

namespace {
class WxBusy : public BusyNotice {
 public:
  WxBusy(const wxString& text, wxWindow* parent) : info_(wxBusyInfoFlags().Parent(parent).Text(text)) {}

 private:
  wxBusyInfo info_;
};
}  // namespace

std::unique_ptr<BusyNotice> WxPrompts::busy(const wxString& text, wxWindow* parent) {
  return std::make_unique<WxBusy>(text, parent);
}

}  // namespace tw
