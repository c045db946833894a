/*
 * Shows two modal dialogs and turns their control events into calls on a model. Both constructors
 * look up controls by XRC name, fill them from the model, bind handlers, block in run_ until the
 * dialog ends, and then keep a result code. The properties dialog stays live while open: a
 * one-second clock and bus events change the model, and show writes the model's view back to the
 * controls. The settings dialog instead reads its fields once, when Save is clicked. A missing
 * control is skipped, and a missing dialog leaves the result at 0.
 */
#include "dialogs/properties_settings_dialogs.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "common/Application.h"
#include "common/bus_values.h"
#include "common/user_prompts.h"
#include "common/utils.h"
#include "platform/browser.h"
#include "resources/language.h"

namespace tw {

namespace {

constexpr int kClockTimerId = 1;

// The action is copied into the handler, which outlives this call. The event is not skipped, so
// the toolkit's own button handling does not also end the dialog.
void onClick(DialogRun& run, const char* name, std::function<void()> action) {
  if (auto* b = run.find<wxButton>(name)) b->Bind(wxEVT_BUTTON, [action](wxCommandEvent&) { action(); });
}

// A link runs its action and never opens its URL: the event is not skipped.
void onLink(DialogRun& run, const char* name, std::function<void()> action) {
  if (auto* l = run.find<wxHyperlinkCtrl>(name)) l->Bind(wxEVT_HYPERLINK, [action](wxHyperlinkEvent&) { action(); });
}

// Looks the window up by its XRC id without asking for a class, so one helper serves text fields,
// links and buttons alike.
void showWindow(DialogRun& run, const char* name, bool shown) {
  if (auto* w = run.dialog() ? run.dialog()->FindWindow(wxXmlResource::GetXRCID(name)) : nullptr) w->Show(shown);
}

// Writes only a changed text, so the refresh each second does not disturb the caret or selection
// of a field that stays the same. ChangeValue, unlike SetValue, raises no text event.
void setText(DialogRun& run, const char* name, const wxString& text) {
  if (auto* t = run.find<wxTextCtrl>(name))
    if (t->GetValue() != text) t->ChangeValue(text);
}

}  // namespace

// ---- server properties ----------------------------------------------------------

ServerPropertiesController::ServerPropertiesController(Application& app, wxWindow* parent, const ConnectionEvent& item,
                                                       UserPrompts& prompts, platform::UrlOpener* opener,
                                                       std::function<void(int)> expectAdminDocument)
    : run_(parent, "serverPropertiesDialog"),
      model_(app, item, [](const wxString& key) { return translate(key); }, localSecondsNow()),
      prompts_(prompts),
      opener_(opener),
      expectAdmin_(std::move(expectAdminDocument)) {
  // The timer is its own event handler, which is why the tick is bound on clock_ below and not on
  // the dialog.
  clock_.SetOwner(&clock_, kClockTimerId);
  wxDialog* d = run_.dialog();
  if (!d) return;
  // Close, Escape and the close box: one ending, 5100.
  d->SetEscapeId(wxXmlResource::GetXRCID("closeButton"));
  // Escape and the close box are turned into a click on the escape button by the toolkit, so they
  // reach this handler as well.
  onClick(run_, "closeButton", [this] { run_.end(wxID_OK); });
  onLink(run_, "renameServerLink", [this] { onRename(); });
  // The model's action answers whether the dialog has to end; endIf carries that out.
  onLink(run_, "latencyLink", [this] { endIf(model_.latency()); });
  onLink(run_, "manageIgnoresLink", [this] { endIf(model_.ignoredDevices()); });
  // Toggling keeps the dialog open, so the new state has to be redrawn here.
  onLink(run_, "skyReachLink", [this] {
    model_.toggleRendezvous();
    show();
  });
  // Without an opener the link does nothing. The URL is handed over as UTF-8 bytes.
  onLink(run_, "skyReachLabelLink", [this] {
    if (opener_) opener_->open(std::string(model_.infoUrl().utf8_str()));
  });
  // Bound according to the view at opening; the button's visibility is set once as well, further
  // down.
  if (model_.view().configureShown) onClick(run_, "configureButton", [this] { endIf(model_.configure(expectAdmin_)); });
  clock_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    model_.tick();
    setText(run_, "connectedForTextCtrl", model_.view().connectedFor);
  });

  // passOn comes before the payload is looked at, so other listeners get the event even when this
  // dialog can make nothing of it. The handlers capture this, so the bindings must be released
  // before the controller goes.
  configChanged_.bind(BUS_SERVER_CONFIG_CHANGED, [this](BusEvent& e) {
    passOn(e);
    if (auto p = payloadAs<ServerConfigChangedEvent>(e)) {
      model_.onConfigChanged(*p);
      show();
    }
  });
  connectionChanged_.bind(BUS_CONNECTION_CHANGED, [this](BusEvent& e) {
    passOn(e);
    if (auto p = payloadAs<ConnectionEvent>(e)) {
      // The answer is kept until the controls show the new state; only then may the dialog end.
      const bool ends = model_.onConnectionChanged(*p);
      show();
      endIf(ends);
    }
  });
  disableRendezvous_.bind(BUS_DISABLE_SERVER_RENDEZVOUS, [this](BusEvent&) { model_.onDisableRendezvous(); });
  clock_.Start(1000);

  // These fields are written once, here. What can change while the dialog is open is left to show,
  // and the connected time to the clock.
  const ServerPropertiesView& v = model_.view();
  setText(run_, "versionTextCtrl", v.version);
  setText(run_, "stateTextCtrl", v.state);
  setText(run_, "addressTextCtrl", v.address);
  setText(run_, "connectedForTextCtrl", v.connectedFor);
  setText(run_, "connectionIdTextCtrl", v.connectionId);
  setText(run_, "serverNetworkInterfaceTextCtrl", v.interfaceName);
  setText(run_, "serialNumberTextCtrl", v.serial);
  showWindow(run_, "configureButton", v.configureShown);
  if (!v.ignoredRowShown) {
    // Hidden and sized to nothing, so the row takes no room.
    for (const char* name : {"ignoredDevicesLabel", "manageIgnoresLink"}) {
      if (wxWindow* w = d->FindWindow(wxXmlResource::GetXRCID(name))) {
        w->SetMaxSize(wxSize(0, 0));
        w->Hide();
      }
    }
  }
  if (auto* rendezvous = run_.find<wxTextCtrl>("skyReachTextCtrl")) rendezvous->SetMinSize(wxSize(250, 20));
  show();
  if (auto* close = run_.find<wxButton>("closeButton")) close->SetFocus();
  run_.fitAtLeast(wxSize(500, 250));
  d->Centre(wxBOTH);
  result_ = run_.run();
  // Reached once the modal loop is over: the clock and the three bindings are stopped here, so no
  // tick or bus event touches the model after the constructor has returned.
  clock_.Stop();
  configChanged_.release();
  connectionChanged_.release();
  disableRendezvous_.release();
}

// After an early return in the constructor the clock was never started; stopping an idle timer
// does nothing.
ServerPropertiesController::~ServerPropertiesController() { clock_.Stop(); }

// Copies the changeable part of the model's view into the controls. It runs once before the dialog
// opens and again after a toggle, a configuration change or a connection change, so it must stay
// repeatable: it sets each state outright and does not build on the previous one.
void ServerPropertiesController::show() {
  const ServerPropertiesView& v = model_.view();
  setText(run_, "nameTextCtrl", v.name);
  showWindow(run_, "renameServerLink", v.renameShown);
  showWindow(run_, "latencyLink", v.latencyShown);
  showWindow(run_, "skyReachTextCtrl", v.rendezvousShown);
  showWindow(run_, "skyReachLabelLink", v.rendezvousLinksShown);
  showWindow(run_, "skyReachLink", v.rendezvousLinksShown);
  if (auto* t = run_.find<wxTextCtrl>("skyReachTextCtrl")) {
    setText(run_, "skyReachTextCtrl", v.rendezvousText);
    t->SetToolTip(v.rendezvousToolTip);
    t->SetForegroundColour(
        wxSystemSettings::GetColour(v.rendezvousGrey ? wxSYS_COLOUR_GRAYTEXT : wxSYS_COLOUR_WINDOWTEXT));
  }
  if (auto* l = run_.find<wxHyperlinkCtrl>("skyReachLink")) l->SetLabel(v.rendezvousLinkLabel);
  // Hiding or showing a row changes what the sizers have to place, and the new text colour needs a
  // repaint.
  if (wxDialog* d = run_.dialog()) {
    d->Layout();
    d->Refresh();
  }
}

void ServerPropertiesController::endIf(bool ends) {
  if (ends) run_.end(wxID_OK);
}

void ServerPropertiesController::onRename() {
  // Cancel gives no value, while OK on an emptied field gives an empty string. Both reach the
  // model as an empty name, so the second argument is what tells them apart: false for Cancel,
  // true for OK.
  std::optional<wxString> typed =
      prompts_.textEntry(translate("RENAME_SERVER_MSG"), "Tarnwell Client", model_.serverName(), run_.dialog());
  model_.rename(typed.value_or(wxString()), typed.has_value());
}

// ---- advanced settings ----------------------------------------------------------

SettingsDialogController::SettingsDialogController(wxWindow* parent, Application& app, UserPrompts& prompts,
                                                   SettingsModel::Sender send)
    : run_(parent, "settingsDialog"),
      model_(app, prompts, [](const wxString& key) { return translate(key); }, std::move(send)) {
  wxDialog* d = run_.dialog();
  if (!d) return;
  const SettingsValues& v = model_.opening();
  if (auto* choice = run_.find<wxChoice>("languageChoice")) {
    for (const auto& item : SettingsModel::kLanguages) {
      // The choice control takes ownership of the client data and deletes it. The code travels
      // with the item, so read can get it back without relying on the position in kLanguages.
      const int at = choice->Append(item.first, new wxStringClientData(item.second));
      // A stored code that matches no item leaves the choice without a selection, and read then
      // returns an empty language.
      if (v.language == item.second) choice->SetSelection(at);
    }
  }
  // The pointers lead into the model's opening values and are used up by the loop that follows.
  // Each control name here must pair with the same member in read; a mismatch would make an
  // untouched dialog look edited.
  const std::pair<const char*, const wxString*> texts[] = {
      {"clientCertFileTextCtrl", &v.clientCert},
      {"caAuthFileTextCtrl", &v.caFile},
      {"settingsAutoUseDelayTextCtrl", &v.autoUseDelay},
      {"settingsAutoUseRetryDelayTextCtrl", &v.retryDelay},
      {"serverPingPeriodTextCtrl", &v.pingPeriod},
      {"serverPingTimeoutTextCtrl", &v.pingTimeout},
      {"compressionThresholdTextCtrl", &v.compression},
      {"settingsLookupPeriodTextCtrl", &v.lookupPeriod},
      {"settingsLookupWaitTextCtrl", &v.lookupWait},
      {"settingsLookupResolutionTextCtrl", &v.resolutionWait},
  };
  for (const auto& t : texts) setText(run_, t.first, *t.second);
  if (auto* c = run_.find<wxCheckBox>("autoUseQualifyInterfaceCheckBox")) c->SetValue(v.qualifyByInterface);
  if (auto* c = run_.find<wxCheckBox>("autoUseQualifyNameCheckBox")) c->SetValue(v.qualifyByName);

  // A cancelled picker returns no path and leaves the field as it was.
  auto pick = [this](const char* field, std::optional<wxString> path) {
    if (path) setText(run_, field, *path);
  };
  onClick(run_, "clientCertBrowseButton",
          [this, pick] { pick("clientCertFileTextCtrl", model_.pickClientCert(run_.dialog())); });
  onClick(run_, "caAuthFileButton", [this, pick] { pick("caAuthFileTextCtrl", model_.pickCaFile(run_.dialog())); });
  // The dialog stays open when the model answers false, with the edits still in the fields.
  onClick(run_, "settingsDefaultsButton", [this] {
    if (model_.restoreDefaults(run_.dialog())) run_.end(2);
  });
  // Saved while the dialog is still up, so its question has a visible parent.
  onClick(run_, "settingsSaveButton", [this] {
    model_.save(read(), run_.dialog());
    run_.end(1);
  });
  onClick(run_, "settingsCancelButton", [this] { run_.end(wxID_CANCEL); });
  d->SetEscapeId(wxXmlResource::GetXRCID("settingsCancelButton"));
  // Every page's tab stays in sight, in every language: the notebook is at
  // least as wide as its tab labels.
  if (auto* book = run_.find<wxNotebook>("settingsNotebook")) {
    // Adds up the label widths plus 52 pixels for each tab. Labels of 60, 80 and 100 pixels give
    // 240 + 156 = 396; if the best width is 350, the minimum becomes 396, and if it is 500, it
    // stays 500.
    int tabs = 0;
    for (size_t i = 0; i < book->GetPageCount(); ++i) tabs += book->GetTextExtent(book->GetPageText(i)).x + 52;
    book->SetMinSize(wxSize(std::max(tabs, book->GetBestSize().x), -1));
  }
  run_.fitAtLeast(wxSize(-1, -1));
  d->Centre(wxBOTH);
  result_ = run_.run();
  // Callers see 0 for Cancel, the same as for a dialog that could not be loaded; 1 stands for Save
  // and 2 for the defaults button.
  if (result_ == wxID_CANCEL) result_ = 0;
}

// Collects the edits in the form the model compares with its opening values. Texts are taken as
// typed, with no trimming or number check here. A control that is not found yields an empty text
// or an unchecked box.
SettingsValues SettingsDialogController::read() const {
  SettingsValues v;
  auto text = [this](const char* name) {
    auto* t = run_.find<wxTextCtrl>(name);
    return t ? t->GetValue() : wxString();
  };
  if (auto* choice = run_.find<wxChoice>("languageChoice")) {
    // With nothing selected there is no client object to ask for, so the index is checked first
    // and the language stays empty.
    const int at = choice->GetSelection();
    if (at != wxNOT_FOUND)
      if (auto* data = dynamic_cast<wxStringClientData*>(choice->GetClientObject(unsigned(at))))
        v.language = data->GetData();
  }
  v.clientCert = text("clientCertFileTextCtrl");
  v.caFile = text("caAuthFileTextCtrl");
  v.autoUseDelay = text("settingsAutoUseDelayTextCtrl");
  v.retryDelay = text("settingsAutoUseRetryDelayTextCtrl");
  v.pingPeriod = text("serverPingPeriodTextCtrl");
  v.pingTimeout = text("serverPingTimeoutTextCtrl");
  v.compression = text("compressionThresholdTextCtrl");
  v.lookupPeriod = text("settingsLookupPeriodTextCtrl");
  v.lookupWait = text("settingsLookupWaitTextCtrl");
  v.resolutionWait = text("settingsLookupResolutionTextCtrl");
  if (auto* c = run_.find<wxCheckBox>("autoUseQualifyInterfaceCheckBox")) v.qualifyByInterface = c->GetValue();
  if (auto* c = run_.find<wxCheckBox>("autoUseQualifyNameCheckBox")) v.qualifyByName = c->GetValue();
  return v;
}

}  // namespace tw
