#pragma once
// The server properties and advanced settings dialogs: thin views over
// their models. Each controller runs its dialog in its constructor and has
// finished with the bus when the constructor returns.
#include <functional>

#include <wx/timer.h>

#include "common/bus.h"
#include "dialogs/dialog_run.h"
#include "dialogs/logic/server_properties.h"
#include "dialogs/logic/settings_model.h"

namespace tw {

namespace platform {
class UrlOpener;
}
class Application;
class UserPrompts;

class ServerPropertiesController {
 public:
  ServerPropertiesController(Application& app, wxWindow* parent, const ConnectionEvent& item, UserPrompts& prompts,
                             platform::UrlOpener* opener, std::function<void(int)> expectAdminDocument);
  ~ServerPropertiesController();
  int result() const { return result_; }

 private:
  void show();
  void endIf(bool ends);
  void onRename();

  DialogRun run_;
  ServerPropertiesModel model_;
  UserPrompts& prompts_;
  platform::UrlOpener* opener_;
  std::function<void(int)> expectAdmin_;
  wxTimer clock_;
  ScopedBusBinding configChanged_, connectionChanged_, disableRendezvous_;
  int result_ = 0;
};

class SettingsDialogController {
 public:
  SettingsDialogController(wxWindow* parent, Application& app, UserPrompts& prompts, SettingsModel::Sender send);
  int result() const { return result_; }

 private:
  SettingsValues read() const;

  DialogRun run_;
  SettingsModel model_;
  int result_ = 0;
};

}  // namespace tw
