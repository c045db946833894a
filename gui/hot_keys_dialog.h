#pragma once
// The hot keys dialog of one device: runs modally in its constructor, saves
// the keys of every device on OK and tells the window to register them again.
#include <cstdint>
#include <memory>

#include <wx/event.h>

#include "gui/logic/hot_keys.h"

class wxChoice;
class wxDialog;
class wxWindow;

namespace tw {

class Application;

class HotKeysController : public wxEvtHandler {
 public:
  HotKeysController(wxWindow* parent, Application& app, const wxString& product, const wxString& serverSerial,
                    uint32_t address);
  ~HotKeysController() override;
  // wxID_OK (5100) or wxID_CANCEL (5101).
  int result() const { return result_; }

  static constexpr const char* kKey = "/General/HotKeys";

 private:
  std::vector<HotKeyEntry> loadHotKeys();
  void saveHotKeys(const std::vector<HotKeyEntry>& entries);
  void show(HotKeyChoices::List list);
  void onChoice(HotKeyChoices::List list);
  void onOk(wxCommandEvent& evt);
  void onCancel(wxCommandEvent& evt);

  Application& app_;
  wxDialog* dialog_ = nullptr;
  wxChoice* lists_[2] = {nullptr, nullptr};
  std::unique_ptr<HotKeyChoices> choices_;
  int result_ = 0;
};

}  // namespace tw
