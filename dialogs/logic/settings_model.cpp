/*
 * Loads the settings into an opening snapshot, compares the edited values with it, and writes them
 * back once the user agrees to a restart. Numbers are held as text while edited and become
 * integers with a lower limit only on writing. Both save() and restoreDefaults() end by setting
 * flags on the Application and then posting an exit request, so the restart or deletion itself
 * happens outside this class. A service front-end restarts the service, where a plain client
 * relaunches itself.
 */
#include "dialogs/logic/settings_model.h"

#include <climits>

#include "common/Application.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/user_prompts.h"
#include "common/xml_attr.h"

namespace tw {

namespace {
const char kCaption[] = "Tarnwell Client";
// Yes and No with the question icon.
constexpr long kQuestionStyle = 1034;
// The lowest int, so storedNumber() never raises a value given this limit.
constexpr int kNoLimit = INT_MIN;

const char kClientCert[] = "/General/SSLClientCert";
const char kCaFile[] = "/General/SSLCAFile";
const char kQualifyByName[] = "/General/QualifyByName";
const char kQualifyByInterface[] = "/General/QualifyByInterface";
const char kAutoUseDelay[] = "/General/AutoUseDelaySec";
const char kRetryDelay[] = "/General/RetryAutoUseDelaySec";
const char kPingPeriod[] = "/Transport/PingInterval";
const char kPingTimeout[] = "/Transport/PingTimeout";
const char kCompression[] = "/Transport/CompressionLimit";
const char kLookupPeriod[] = "/General/AutoRefreshLookupPeriod";
const char kLookupWait[] = "/General/BonjourLookupTimeout";
const char kResolutionWait[] = "/General/BonjourResolverTimeout";
const char kLanguage[] = "/General/Language";
}  // namespace

// The label and the stored code of each choice; the first code is also the constructor's default
// language.
const std::pair<const char*, const char*> SettingsModel::kLanguages[7] = {
    {"English", "EN-US"}, {"Chinese", "ZH-CN"}, {"French", "FR-FR"},           {"Russian", "RU-RU"},
    {"German", "DE-DE"},  {"Italian", "IT-IT"}, {"Spanish-S.America", "ES-AR"},
};

// Compares the texts, not the numbers: "3" and "03" differ. A new field has to be added here too,
// or save() would report no change when only that field was edited.
bool SettingsValues::operator==(const SettingsValues& o) const {
  return language == o.language && clientCert == o.clientCert && caFile == o.caFile &&
         autoUseDelay == o.autoUseDelay && retryDelay == o.retryDelay && pingPeriod == o.pingPeriod &&
         pingTimeout == o.pingTimeout && compression == o.compression && lookupPeriod == o.lookupPeriod &&
         lookupWait == o.lookupWait && resolutionWait == o.resolutionWait && qualifyByName == o.qualifyByName &&
         qualifyByInterface == o.qualifyByInterface;
}

// Reads everything once into opening_, the baseline for save(). The two qualify flags come from
// the Application's live members, the rest from the configuration with the defaults given here.
SettingsModel::SettingsModel(Application& app, UserPrompts& prompts, Translator tr, Sender send)
    : app_(app), prompts_(prompts), tr_(std::move(tr)), send_(std::move(send)) {
  SettingsValues& v = opening_;
  v.language = app_.configReadString(kLanguage, "EN-US");
  v.clientCert = app_.configReadString(kClientCert, "");
  v.caFile = app_.configReadString(kCaFile, "");
  v.qualifyByInterface = app_.qualifyByInterface;
  v.qualifyByName = app_.qualifyByName;
  // The two auto-use delays are stored as strings and shown as they stand; the values below are
  // stored as numbers and formatted, so their text is always in plain decimal form.
  v.autoUseDelay = app_.configReadString(kAutoUseDelay, "0");
  v.retryDelay = app_.configReadString(kRetryDelay, "2");
  v.pingPeriod = wxString::Format("%d", app_.configReadInt(kPingPeriod, 3));
  v.pingTimeout = wxString::Format("%d", app_.configReadInt(kPingTimeout, 10));
  v.compression = wxString::Format("%ld", app_.configReadLong(kCompression, 384));
  v.lookupPeriod = wxString::Format("%ld", app_.configReadLong(kLookupPeriod, 30));
  v.lookupWait = wxString::Format("%ld", app_.configReadLong(kLookupWait, 4));
  v.resolutionWait = wxString::Format("%ld", app_.configReadLong(kResolutionWait, 2));
}

// Only the lower end is limited: with a limit of 2, "1" is stored as 2 and "50" stays 50.
int SettingsModel::storedNumber(const wxString& text, int lowerLimit) {
  const int32_t value = xml::parseSigned32(text.utf8_str());
  return value < lowerLimit ? lowerLimit : value;
}

// Takes its own copy of the values so that an empty language can be replaced before the
// comparison. Nothing is written before the user says yes.
SettingsModel::SaveOutcome SettingsModel::save(SettingsValues edited, wxWindow* parent) {
  // A stored code that no item carries leaves the choice empty: that is no
  // change, and the stored code is written back.
  if (edited.language.empty()) edited.language = opening_.language;
  if (edited == opening_) return SaveOutcome::NoChange;
  if (prompts_.yesNo(tr_("SAVE_SETTINGS_RESTART_QUESTION"), kCaption, kQuestionStyle, parent) != wxYES)
    return SaveOutcome::Declined;

  // Every key is written, changed or not, and every write is tried: the
  // message then names all that failed.
  wxString failed;
  auto note = [&failed](bool ok, const char* key) {
    if (ok) return;
    if (!failed.empty()) failed += ", ";
    failed += key;
  };
  // The limit is applied without telling the user, and the edited text itself stays as typed.
  auto writeNumber = [&](const char* key, const wxString& text, int lowerLimit) {
    note(app_.configWriteInt(key, storedNumber(text, lowerLimit), true), key);
  };
  note(app_.configWriteString(kClientCert, edited.clientCert), kClientCert);
  note(app_.configWriteString(kCaFile, edited.caFile), kCaFile);
  note(app_.configWriteBool(kQualifyByName, edited.qualifyByName), kQualifyByName);
  note(app_.configWriteBool(kQualifyByInterface, edited.qualifyByInterface), kQualifyByInterface);
  note(app_.configWriteString(kAutoUseDelay, edited.autoUseDelay), kAutoUseDelay);
  note(app_.configWriteString(kRetryDelay, edited.retryDelay), kRetryDelay);
  writeNumber(kPingPeriod, edited.pingPeriod, 2);
  writeNumber(kPingTimeout, edited.pingTimeout, 1);
  writeNumber(kCompression, edited.compression, kNoLimit);
  writeNumber(kLookupPeriod, edited.lookupPeriod, 10);
  writeNumber(kLookupWait, edited.lookupWait, 2);
  writeNumber(kResolutionWait, edited.resolutionWait, 2);
  note(app_.configWriteString(kLanguage, edited.language), kLanguage);
  // Keys written before or after a failed one keep their new values; only the restart is held
  // back.
  if (!failed.empty()) {
    // A restart now would silently come up with the old settings.
    showNotSaved(failed);
    return SaveOutcome::Failed;
  }
  restartAfterExit();
  return SaveOutcome::Restarting;
}

bool SettingsModel::restoreDefaults(wxWindow* parent) {
  if (prompts_.yesNo(tr_("CLEAR_SETTINGS_TO_DEFAULTS_QUESTION"), kCaption, kQuestionStyle, parent) != wxYES)
    return false;
  // The front-end asks the service to delete the configuration, and only the exact reply "OK"
  // counts. A missing send_ counts as not sent. On refusal no flag is set and no exit is
  // requested, so the client runs on.
  if (app_.isServiceFrontEnd) {
    wxString reply, error;
    const bool sent = send_ && send_("DELETE_CONFIG_ON_EXIT", reply, error);
    if (!sent || reply != "OK") {
      // A request that got through is explained by the service's reply, one that did not by the
      // transport's error.
      showNotSaved(sent ? reply : error);
      return false;
    }
    app_.restartServiceOnExit = true;
  } else {
    // Nothing is deleted here; both flags are for the exit, and are set before it is requested.
    app_.relaunchOnExit = true;
    app_.deleteConfigOnExit = true;
  }
  AppExitRequestPayload exit;
  // The user has already agreed in the question above, so the exit asks for no second
  // confirmation.
  exit.confirm = false;
  busPost(BUS_APP_EXIT_REQUEST, exit);
  return true;
}

// The flag has to be set before the post, since the exit may be handled at once.
void SettingsModel::restartAfterExit() {
  if (app_.isServiceFrontEnd)
    app_.restartServiceOnExit = true;
  else
    app_.relaunchOnExit = true;
  AppExitRequestPayload exit;
  exit.confirm = false;
  busPost(BUS_APP_EXIT_REQUEST, exit);
}

// Takes either the list of failed keys from save() or the reason from restoreDefaults().
void SettingsModel::showNotSaved(const wxString& what) const {
  busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(wxString::Format("Settings not saved: %s", what), kMessageBoxError));
}

// Only hands back the choice; the path is stored when it returns in the values given to save().
std::optional<wxString> SettingsModel::pickClientCert(wxWindow* parent) {
  return prompts_.fileToOpen("Certificate file", "Certificate files (*.pem)|*.pem", parent);
}

std::optional<wxString> SettingsModel::pickCaFile(wxWindow* parent) {
  return prompts_.fileToOpen("CA Certificate file", "CA Certificate files (*.pem)|*.pem", parent);
}

}  // namespace tw
