#pragma once
// The person at the screen, through the toolkit's generic dialogs. Every
// modal run passes one guard that counts the open ones, so shutdown can end
// them before the window goes away.
#include <functional>
#include <vector>

#include "common/user_prompts.h"

class wxDialog;

namespace tw {

class ModalGuard {
 public:
  static ModalGuard& instance();
  int open() const { return static_cast<int>(dialogs_.size()); }
  // Ends every open modal dialog with Cancel, innermost first: each outer
  // one is ended once the run above it has returned, since under GTK ending
  // an outer loop early leaves it running. A run asked for meanwhile returns
  // Cancel without showing.
  void endAll();
  // Runs the dialog modally, counted.
  int run(wxDialog& dialog);
  // The newest open modal dialog, or null.
  wxDialog* innermost() const { return dialogs_.empty() ? nullptr : dialogs_.back(); }
  // How many times endAll ran: a run that sees it change was ended by a
  // shutdown, and its caller must not go on with the window's work.
  unsigned endings() const { return endings_; }
  // Runs fn once no modal run is open: now, or right after the last one has
  // returned (windows that hold a running dialog must outlive its loop).
  void whenNoneOpen(std::function<void()> fn);
  // Runs each time the last open run has returned, except when a shutdown
  // ended it: the window takes the keyboard back (null: nothing).
  void setAfterLastRun(std::function<void()> fn) { afterLastRun_ = std::move(fn); }

 private:
  void endInnermost();
  std::vector<wxDialog*> dialogs_;
  std::vector<std::function<void()>> whenNoneOpen_;
  std::function<void()> afterLastRun_;
  unsigned endings_ = 0;
  bool ending_ = false;
};

class WxPrompts : public UserPrompts {
 public:
  void messageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent) override;
  int yesNo(const wxString& text, const wxString& caption, long style, wxWindow* parent) override;
  int yesNoCancel(const wxString& text, const wxString& caption, long style, const wxString& yesLabel,
                  const wxString& noLabel, const wxString& cancelLabel, wxWindow* parent) override;
  std::optional<wxString> textEntry(const wxString& message, const wxString& caption, const wxString& initial,
                                    wxWindow* parent) override;
  std::optional<wxString> passwordEntry(const wxString& message, const wxString& caption,
                                        wxWindow* parent) override;
  std::optional<wxString> fileToOpen(const wxString& message, const wxString& wildcard, wxWindow* parent) override;
  std::optional<wxString> fileToSave(const wxString& message, const wxString& wildcard, const wxString& initialName,
                                     wxWindow* parent) override;
  int popupMenu(wxWindow* window, wxMenu& menu) override;
  std::unique_ptr<BusyNotice> busy(const wxString& text, wxWindow* parent) override;
};

}  // namespace tw
