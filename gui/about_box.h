#pragma once
// The about box: product, version, notice line, the maker's web site and the
// licence; its Statistics button asks for the statistics window once the box
// has closed.
#include <wx/event.h>

class wxDialog;
class wxHyperlinkEvent;
class wxWindow;

namespace tw {

class Application;
namespace platform {
class UrlOpener;
}

class AboutController : public wxEvtHandler {
 public:
  static constexpr const char* kNotice = "\u00a9 2020 Tarnwell. All rights reserved.";
  static constexpr const char* kDescription = "Use USB devices over a network";

  // Runs the box modally; returns when it has closed.
  AboutController(wxWindow* parent, Application& application, platform::UrlOpener& browser);

  bool statisticsRequested() const { return statisticsRequested_; }

 private:
  void onStatistics(wxCommandEvent& evt);
  void onLink(wxHyperlinkEvent& evt);

  wxDialog* dialog_ = nullptr;
  platform::UrlOpener& browser_;
  bool statisticsRequested_ = false;
};

}  // namespace tw
