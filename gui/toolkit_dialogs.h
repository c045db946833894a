#pragma once
// The dialogs that exist in this build, over the interim entries of the rest.
#include "gui/logic/dialog_factory.h"

namespace tw {

namespace platform {
class UrlOpener;
}

class ToolkitDialogs : public InterimDialogs {
 public:
  ToolkitDialogs(UserPrompts& prompts, platform::UrlOpener& browser) : InterimDialogs(prompts), browser_(browser) {}
  void about(wxWindow* parent, Application& app) override;
  wxWindow* statistics(wxWindow* parent, int pingInterval) override;
  void hotKeys(wxWindow* parent, Application& app, const wxString& product, const wxString& serverSerial,
               uint32_t address) override;

 private:
  platform::UrlOpener& browser_;
};

}  // namespace tw
