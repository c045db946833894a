#pragma once
// One modal dialog of the window document: loaded with its parent, run under
// the modal guard (so a shutdown can end it), and destroyed with this object.
// Escape and the close box end it with the escape id the dialog was given,
// so every controller sees one ending, whichever way the user chose.
#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

namespace tw {

class DialogRun {
 public:
  DialogRun(wxWindow* parent, const wxString& name);
  ~DialogRun();
  DialogRun(const DialogRun&) = delete;
  DialogRun& operator=(const DialogRun&) = delete;

  // Null when the document has no such dialog (logged) or it is gone.
  wxDialog* dialog() const { return dialog_.get(); }
  template <class T>
  T* find(const char* name) const {
    return dialog_ ? dynamic_cast<T*>(dialog_->FindWindow(wxXmlResource::GetXRCID(name))) : nullptr;
  }
  // Fits the dialog to its content, no smaller than the size it was
  // designed with (longer translations make it grow, never shrink).
  void fitAtLeast(const wxSize& designed);
  // Runs the dialog modally; returns its ending id.
  int run();
  // Ends the run with id. With a modal window open above the dialog (a
  // prompt it opened, a message box) the end waits until that window has
  // closed: ending an outer loop first would leave it running under GTK.
  void end(int id);
  // True when the last run was ended by a shutdown: the window is going
  // away, and the caller only tidies up.
  bool endedByShutdown() const { return shutDown_; }

 private:
  void tryEnd();
  wxWeakRef<wxDialog> dialog_;
  wxTimer retry_;
  int pendingEnd_ = 0;
  bool running_ = false;
  bool shutDown_ = false;
};

}  // namespace tw
