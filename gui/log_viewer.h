#pragma once
// "System Messages": the client's log records as text lines, in a window
// that pops up by itself on warnings and errors. Created hidden with the main
// frame as parent; its bus handlers go before the frame does.
#include <memory>

#include <wx/event.h>
#include <wx/string.h>

#include "common/bus.h"
#include "gui/logic/log_lines.h"

class wxDialog;
class wxTextCtrl;
class wxWindow;

namespace tw {

class Clipboard;

class CustomLogViewerController : public wxEvtHandler {
 public:
  // redirection: where the log goes instead (a file, "OSEventLog"); empty
  // when the records come here.
  CustomLogViewerController(wxWindow* parent, const wxString& redirection, Clipboard* clipboard = nullptr);
  ~CustomLogViewerController() override;

  void unbindLogViewer();
  void showLogViewer();

  wxDialog* dialog() const { return dialog_; }
  wxTextCtrl* text() const { return text_; }
  // The lines waiting for the next idle pass go into the text now.
  void flushPending();
  std::size_t lineCount() const { return lines_.lines(); }

 private:
  void handleLogItem(BusEvent& evt);
  void handleLogCleared(BusEvent& evt);
  void handleShowLogViewer(BusEvent& evt);
  void handleScrollToEnd(BusEvent& evt);
  void onIdle(wxIdleEvent& evt);
  void onClear(wxCommandEvent& evt);
  void onCopy(wxCommandEvent& evt);
  void onClose(wxCommandEvent& evt);
  void onCloseWindow(wxCloseEvent& evt);
  void onDialogDestroyed(wxWindowDestroyEvent& evt);

  wxDialog* dialog_ = nullptr;
  wxTextCtrl* text_ = nullptr;
  Clipboard* clipboard_;
  std::unique_ptr<Clipboard> ownClipboard_;
  LogLineWindow lines_;
  std::size_t prefixChars_ = 0;  // the redirection line, never cut
  bool bound_ = false;
};

}  // namespace tw
