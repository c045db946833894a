#include "gui/about_box.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/arrstr.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "common/Application.h"
#include "common/bus.h"
#include "gui/wx_prompts.h"
#include "platform/browser.h"
#include "resources/resources.h"

namespace tw {

namespace {
// The licence file is wrapped for a terminal; in the narrower box its hard
// line ends would leave every other line a word long. Each paragraph
// becomes one line that the box wraps itself.
wxString reflowParagraphs(const wxString& text) {
  wxString out;
  bool inParagraph = false;
  for (const wxString& raw : wxSplit(text, '\n', '\0')) {
    wxString line = raw;
    line.Trim(true);
    if (line.empty()) {
      out += '\n';
      inParagraph = false;
      continue;
    }
    if (inParagraph) {
      out.RemoveLast();  // the line end before this line
      out += ' ' + line.Trim(false);
    } else {
      out += line;
    }
    out += '\n';
    inParagraph = true;
  }
  return out;
}
}  // namespace

AboutController::AboutController(wxWindow* parent, Application& application, platform::UrlOpener& browser)
    : browser_(browser) {
  dialog_ = wxXmlResource::Get()->LoadDialog(parent, "aboutDialog");
  auto* statistics = XRCCTRL(*dialog_, "statisticsButton", wxButton);
  statistics->Bind(wxEVT_BUTTON, &AboutController::onStatistics, this);
  // The front-end of a service shows no statistics: the samples are the
  // service's.
  if (application.isServiceFrontEnd) statistics->Hide();

  XRCCTRL(*dialog_, "applicationLabel", wxStaticText)->SetLabel(wxString::Format("%s %s", "Tarnwell Client", "5.1.4"));
  XRCCTRL(*dialog_, "descriptionLabel", wxStaticText)->SetLabel(kDescription);
  XRCCTRL(*dialog_, "copyrightLabel", wxStaticText)->SetLabel(wxString::FromUTF8(kNotice));
  const wxString site = application.configReadString("/General/ProductWebSite", "https://www.tarnwell.example/");
  auto* link = XRCCTRL(*dialog_, "websiteLabel", wxHyperlinkCtrl);
  link->SetLabel(site);
  link->SetURL(site);
  link->Bind(wxEVT_HYPERLINK, &AboutController::onLink, this);
  auto* licence = XRCCTRL(*dialog_, "licenseTextBox", wxTextCtrl);
  licence->SetValue(reflowParagraphs(getResource("license.txt")));

  dialog_->SetSize(450, 450);
  dialog_->Layout();
  dialog_->CentreOnParent();
  licence->SetInsertionPoint(0);
  licence->ShowPosition(0);
  ModalGuard::instance().run(*dialog_);
  dialog_->Destroy();
  dialog_ = nullptr;
  if (statisticsRequested_) busPost(BUS_SHOW_STATISTICS);
}

void AboutController::onStatistics(wxCommandEvent&) {
  statisticsRequested_ = true;
  dialog_->EndModal(wxID_OK);
}

void AboutController::onLink(wxHyperlinkEvent& evt) {
  // Handled here, not passed on: the toolkit would start a browser itself.
  if (!browser_.open(std::string(evt.GetURL().utf8_str())))
    wxLogWarning("Could not open %s in a web browser", evt.GetURL());
}

}  // namespace tw
