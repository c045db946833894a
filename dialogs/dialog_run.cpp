#include "dialogs/dialog_run.h"

#include <wx/log.h>
#include <wx/sizer.h>

#include "gui/wx_prompts.h"

namespace tw {

DialogRun::DialogRun(wxWindow* parent, const wxString& name) {
  auto* d = new wxDialog;
  if (!wxXmlResource::Get()->LoadDialog(d, parent, name)) {
    wxLogError("The window document has no dialog %s", name);
    delete d;
    return;
  }
  dialog_ = d;
  retry_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { tryEnd(); });
}

DialogRun::~DialogRun() {
  retry_.Stop();
  if (wxDialog* d = dialog_.get()) d->Destroy();
}

void DialogRun::fitAtLeast(const wxSize& designed) {
  wxDialog* d = dialog_.get();
  if (!d) return;
  // The document's loader set the minimum from the content as loaded; rows
  // hidden since would still hold the dialog at that height, so the minimum
  // is taken again from what is shown now.
  d->SetMinSize(wxDefaultSize);
  if (wxSizer* sizer = d->GetSizer()) {
    sizer->SetSizeHints(d);
  } else {
    d->Fit();
  }
  d->Layout();
  wxSize size = d->GetSize();
  size.IncTo(designed);
  d->SetSize(size);
}

int DialogRun::run() {
  wxDialog* d = dialog_.get();
  if (!d) return wxID_CANCEL;
  const unsigned endings = ModalGuard::instance().endings();
  running_ = true;
  pendingEnd_ = 0;
  int result = ModalGuard::instance().run(*d);
  running_ = false;
  retry_.Stop();
  shutDown_ = ModalGuard::instance().endings() != endings;
  return result;
}

void DialogRun::end(int id) {
  pendingEnd_ = id;
  tryEnd();
}

void DialogRun::tryEnd() {
  wxDialog* d = dialog_.get();
  if (!d || !running_ || !pendingEnd_) return;
  if (ModalGuard::instance().innermost() != d) {
    if (!retry_.IsRunning()) retry_.Start(50);
    return;
  }
  retry_.Stop();
  if (d->IsModal()) d->EndModal(pendingEnd_);
  pendingEnd_ = 0;
}

}  // namespace tw
