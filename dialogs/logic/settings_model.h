#pragma once
// The rules of the advanced settings dialog, without the dialog: what it
// shows at opening, how Save turns the edits into settings, and the two
// ways it restarts the client (saved settings, or everything back to the
// defaults). Settings take effect only through that restart.
#include <functional>
#include <optional>
#include <utility>

#include <wx/string.h>

class wxWindow;

namespace tw {

class Application;
class UserPrompts;

// What the controls hold: eleven texts (the language as its code, empty
// when no item is selected) and the two check boxes.
struct SettingsValues {
  wxString language;
  wxString clientCert, caFile;
  wxString autoUseDelay, retryDelay;
  wxString pingPeriod, pingTimeout;
  wxString compression;
  wxString lookupPeriod, lookupWait, resolutionWait;
  bool qualifyByName = false;
  bool qualifyByInterface = false;

  bool operator==(const SettingsValues& o) const;
  bool operator!=(const SettingsValues& o) const { return !(*this == o); }
};

class SettingsModel {
 public:
  using Translator = std::function<wxString(const wxString& key)>;
  // A pipe request to the service: false with error when it did not arrive.
  using Sender = std::function<bool(const wxString& request, wxString& reply, wxString& error)>;

  // The language items in order: label (never translated), code.
  static const std::pair<const char*, const char*> kLanguages[7];

  SettingsModel(Application& app, UserPrompts& prompts, Translator tr, Sender send);

  // The values shown at opening.
  const SettingsValues& opening() const { return opening_; }

  enum class SaveOutcome { NoChange, Declined, Restarting, Failed };
  // The dialog ended with Save. parent: the dialog, so the question never
  // hides behind an always-on-top window while holding the modal loop.
  SaveOutcome save(SettingsValues edited, wxWindow* parent);
  // The defaults button; true when the dialog ends (nothing saved).
  bool restoreDefaults(wxWindow* parent);
  // The two file pickers: the chosen path, nothing on Cancel.
  std::optional<wxString> pickClientCert(wxWindow* parent);
  std::optional<wxString> pickCaFile(wxWindow* parent);

  // The numbers as stored: a leading decimal number, saturated at 32 bits,
  // raised to its lower limit.
  static int storedNumber(const wxString& text, int lowerLimit);

 private:
  void restartAfterExit();
  void showNotSaved(const wxString& what) const;

  Application& app_;
  UserPrompts& prompts_;
  Translator tr_;
  Sender send_;
  SettingsValues opening_;
};

}  // namespace tw
