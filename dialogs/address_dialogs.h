#pragma once
// The dialogs that keep lists for the user: a server's ignored devices and
// reverse clients, and the manual hubs with the reverse listeners. Each
// controller runs its dialog in its constructor and has finished with the
// bus when the constructor returns.
#include <cstdint>

#include <wx/listbox.h>

#include "common/bus.h"
#include "dialogs/dialog_run.h"
#include "dialogs/logic/address_lists.h"

namespace tw {

class Application;
class UserPrompts;

class ManageIgnoresDialogController {
 public:
  ManageIgnoresDialogController(wxWindow* parent, uint16_t connectionId);
  int result() const { return result_; }

 private:
  void onList(BusEvent& evt);
  void onUnignore();

  DialogRun run_;
  ScopedBusBinding answers_;
  uint16_t connectionId_;
  wxListBox* list_ = nullptr;
  int result_ = 0;
};

class ReverseClientsDialogController {
 public:
  ReverseClientsDialogController(wxWindow* parent, UserPrompts& prompts, bool secure, const wxString& serverSerial);
  int result() const { return result_; }

 private:
  void onList(BusEvent& evt);
  void onAdd();
  void onRemove();

  DialogRun run_;
  ScopedBusBinding answers_;
  UserPrompts& prompts_;
  ReverseClientsModel model_;
  wxListBox* list_ = nullptr;
  int result_ = 0;
};

class SpecifyHubsDialogController {
 public:
  SpecifyHubsDialogController(wxWindow* parent, UserPrompts& prompts, Application& app);
  int result() const { return result_; }

 private:
  void onAdd();
  void onRemove();
  void apply(const HubStep& step);

  DialogRun run_;
  UserPrompts& prompts_;
  wxListBox* list_ = nullptr;
  int result_ = 0;
};

}  // namespace tw
