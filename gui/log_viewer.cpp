#include "gui/log_viewer.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "common/bus_values.h"
#include "gui/clipboard.h"
#include "resources/language.h"

namespace tw {

CustomLogViewerController::CustomLogViewerController(wxWindow* parent, const wxString& redirection,
                                                     Clipboard* clipboard)
    : clipboard_(clipboard) {
  if (!clipboard_) {
    ownClipboard_ = std::make_unique<WxClipboard>();
    clipboard_ = ownClipboard_.get();
  }
  dialog_ = wxXmlResource::Get()->LoadDialog(parent, "customLogViewer");
  text_ = XRCCTRL(*dialog_, "logTextCtrl", wxTextCtrl);
  if (!redirection.empty()) {
    text_->SetValue(wxString::Format(translate("LOG_REDIRECTED_MSG"), redirection));
    prefixChars_ = static_cast<std::size_t>(text_->GetLastPosition());
  }
  dialog_->SetSize(550, 250);
  if (parent) {
    const wxRect frame = parent->GetRect();
    wxPoint at(frame.x + frame.width / 2, frame.y - 30);
    // Beside a frame near the edge of the screen that place would put part
    // of the window off it: it moves back in, as far as it has to.
    const int display = wxDisplay::GetFromWindow(parent);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    at.x = std::max(area.x, std::min(at.x, area.GetRight() + 1 - 550));
    at.y = std::max(area.y, std::min(at.y, area.GetBottom() + 1 - 250));
    dialog_->Move(at);
  }
  XRCCTRL(*dialog_, "clearButton", wxButton)->Bind(wxEVT_BUTTON, &CustomLogViewerController::onClear, this);
  XRCCTRL(*dialog_, "copyButton", wxButton)->Bind(wxEVT_BUTTON, &CustomLogViewerController::onCopy, this);
  XRCCTRL(*dialog_, "closeButton", wxButton)->Bind(wxEVT_BUTTON, &CustomLogViewerController::onClose, this);
  dialog_->Bind(wxEVT_CLOSE_WINDOW, &CustomLogViewerController::onCloseWindow, this);
  dialog_->Bind(wxEVT_DESTROY, &CustomLogViewerController::onDialogDestroyed, this);

  busBind(BUS_LOG_ITEM, this, &CustomLogViewerController::handleLogItem);
  busBind(BUS_LOG_CLEARED, this, &CustomLogViewerController::handleLogCleared);
  busBind(BUS_SHOW_LOG_VIEWER, this, &CustomLogViewerController::handleShowLogViewer);
  busBind(BUS_LOG_VIEWER_SCROLL_TO_END, this, &CustomLogViewerController::handleScrollToEnd);
  if (wxTheApp) wxTheApp->Bind(wxEVT_IDLE, &CustomLogViewerController::onIdle, this);
  bound_ = true;
}

CustomLogViewerController::~CustomLogViewerController() {
  unbindLogViewer();
  if (dialog_) {
    dialog_->Unbind(wxEVT_DESTROY, &CustomLogViewerController::onDialogDestroyed, this);
    dialog_->Unbind(wxEVT_CLOSE_WINDOW, &CustomLogViewerController::onCloseWindow, this);
  }
}

void CustomLogViewerController::unbindLogViewer() {
  if (!bound_) return;
  bound_ = false;
  busUnbind(BUS_LOG_ITEM, this, &CustomLogViewerController::handleLogItem);
  busUnbind(BUS_LOG_CLEARED, this, &CustomLogViewerController::handleLogCleared);
  busUnbind(BUS_SHOW_LOG_VIEWER, this, &CustomLogViewerController::handleShowLogViewer);
  busUnbind(BUS_LOG_VIEWER_SCROLL_TO_END, this, &CustomLogViewerController::handleScrollToEnd);
  if (wxTheApp) wxTheApp->Unbind(wxEVT_IDLE, &CustomLogViewerController::onIdle, this);
}

void CustomLogViewerController::onDialogDestroyed(wxWindowDestroyEvent& evt) {
  if (evt.GetEventObject() == dialog_) {
    dialog_ = nullptr;
    text_ = nullptr;
  }
  evt.Skip();
}

void CustomLogViewerController::handleLogItem(BusEvent& evt) {
  auto item = payloadAs<LogItemEvent>(evt);
  if (!item || !text_) return;
  lines_.add(formatLogLine(item->level, static_cast<std::time_t>(item->info.timestampMS / 1000), item->message));
  if (item->level <= 2) showLogViewer();
}

void CustomLogViewerController::handleLogCleared(BusEvent&) {
  if (!text_) return;
  text_->Clear();
  lines_.clear();
  prefixChars_ = 0;
}

void CustomLogViewerController::handleShowLogViewer(BusEvent&) { showLogViewer(); }

void CustomLogViewerController::showLogViewer() {
  if (!dialog_) return;
  dialog_->Show();
  if (dialog_->IsIconized()) dialog_->Iconize(false);
  dialog_->Raise();
  wxWindow* focus = dialog_;
  for (wxWindow* child : dialog_->GetChildren())
    if (child->AcceptsFocus()) {
      focus = child;
      break;
    }
  focus->SetFocus();
  busPost(BUS_LOG_VIEWER_SCROLL_TO_END);
}

void CustomLogViewerController::handleScrollToEnd(BusEvent&) {
  if (!text_) return;
  flushPending();
  text_->ShowPosition(text_->GetLastPosition());
}

void CustomLogViewerController::onIdle(wxIdleEvent& evt) {
  if (lines_.hasPending()) flushPending();
  evt.Skip();
}

void CustomLogViewerController::flushPending() {
  if (!text_ || !lines_.hasPending()) return;
  LogLineWindow::Flush flush = lines_.flush();
  if (flush.removeChars)
    text_->Remove(static_cast<long>(prefixChars_), static_cast<long>(prefixChars_ + flush.removeChars));
  if (!flush.text.empty()) text_->AppendText(flush.text);
}

void CustomLogViewerController::onClear(wxCommandEvent&) { busPost(BUS_REOPEN_LOG); }

void CustomLogViewerController::onCopy(wxCommandEvent&) {
  flushPending();
  if (!clipboard_->open()) {
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("Failed to open the clipboard", 516));
    return;
  }
  clipboard_->setText(text_ ? text_->GetValue() : wxString());
  clipboard_->close();
}

void CustomLogViewerController::onClose(wxCommandEvent&) {
  if (dialog_) dialog_->Hide();
}

void CustomLogViewerController::onCloseWindow(wxCloseEvent& evt) {
  // Closing only hides: the window lives as long as the main frame.
  if (!evt.CanVeto()) {
    evt.Skip();
    return;
  }
  evt.Veto();
  if (dialog_) dialog_->Hide();
}

}  // namespace tw
