#include "dialogs/address_dialogs.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>

#include "common/Application.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/user_prompts.h"
#include "dialogs/logic/ignored_devices.h"
#include "lookup/hub_list.h"
#include "resources/language.h"

namespace tw {

namespace {

constexpr const char* kCaption = "Tarnwell Client";

void bindButton(DialogRun& run, const char* name, std::function<void()> action) {
  if (auto* b = run.find<wxButton>(name)) b->Bind(wxEVT_BUTTON, [action](wxCommandEvent&) { action(); });
}

// Close, Escape and the close box all end a list dialog the one way.
void closeOnOk(DialogRun& run) {
  wxDialog* d = run.dialog();
  d->SetEscapeId(wxID_OK);
  if (auto* ok = dynamic_cast<wxButton*>(d->FindWindow(wxID_OK)))
    ok->Bind(wxEVT_BUTTON, [&run](wxCommandEvent&) { run.end(wxID_OK); });
}

void selectionMessage() {
  busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(translate("SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG"), 516));
}

std::vector<wxString> lines(const wxListBox& list) {
  std::vector<wxString> out;
  for (unsigned i = 0; i < list.GetCount(); ++i) out.push_back(list.GetString(i));
  return out;
}

}  // namespace

// ---- ignored devices ------------------------------------------------------------

ManageIgnoresDialogController::ManageIgnoresDialogController(wxWindow* parent, uint16_t connectionId)
    : run_(parent, "manageIgnoresDialog"), connectionId_(connectionId) {
  wxDialog* d = run_.dialog();
  if (!d) return;
  list_ = run_.find<wxListBox>("listBox");
  if (auto* heading = run_.find<wxStaticText>("manageIgnoresColumnHeading"))
    heading->SetLabel(ignoredDeviceHeadings(heading->GetLabel()));
  closeOnOk(run_);
  bindButton(run_, "delButton", [this] { onUnignore(); });
  answers_.bind(BUS_IGNORED_DEVICES_LIST, [this](BusEvent& e) { onList(e); });
  busPost(BUS_REQUEST_IGNORED_DEVICES, AddressConnIdStringPayload(0, connectionId_, ""));
  run_.fitAtLeast(wxSize(440, 308));
  d->CentreOnParent();
  result_ = run_.run();
  answers_.release();
}

void ManageIgnoresDialogController::onList(BusEvent& evt) {
  passOn(evt);
  // Any server's list may arrive; only this server's fills the dialog.
  if (evt.GetInt() != connectionId_ || !list_) return;
  list_->Clear();
  for (const IgnoredLine& line : ignoredDeviceLines(evt.GetString()))
    list_->Append(line.shown, new wxStringClientData(line.entry));
}

void ManageIgnoresDialogController::onUnignore() {
  const int selected = list_ ? list_->GetSelection() : wxNOT_FOUND;
  if (selected == wxNOT_FOUND) {
    selectionMessage();
    return;
  }
  auto* entry = static_cast<wxStringClientData*>(list_->GetClientObject(selected));
  busPost(BUS_UNIGNORE_DEVICE, AddressConnIdStringPayload(0, connectionId_, entry ? entry->GetData() : wxString()));
  list_->Delete(selected);
}

// ---- reverse clients ------------------------------------------------------------

ReverseClientsDialogController::ReverseClientsDialogController(wxWindow* parent, UserPrompts& prompts, bool secure,
                                                               const wxString& serverSerial)
    : run_(parent, "reverseClientsDialog"), prompts_(prompts), model_(serverSerial, secure) {
  wxDialog* d = run_.dialog();
  if (!d) return;
  list_ = run_.find<wxListBox>("listBox");
  if (auto* heading = run_.find<wxStaticText>("manageIgnoresColumnHeading"))
    heading->SetLabel(ignoredDeviceHeadings(heading->GetLabel()));
  closeOnOk(run_);
  bindButton(run_, "addButton", [this] { onAdd(); });
  bindButton(run_, "delButton", [this] { onRemove(); });
  answers_.bind(BUS_REVERSE_CLIENTS_LIST, [this](BusEvent& e) { onList(e); });
  StringPayload serial;
  serial.string = serverSerial;
  busPost(BUS_LIST_REVERSE_CLIENTS, serial);
  run_.fitAtLeast(wxSize(450, 400));
  d->CentreOnParent();
  d->Raise();
  if (list_) list_->SetFocus();
  result_ = run_.run();
  answers_.release();
}

void ReverseClientsDialogController::onList(BusEvent& evt) {
  passOn(evt);
  const ListReverseClientsAckPayload* ack = evt.payloadPtr<ListReverseClientsAckPayload>();
  if (!ack || !list_) return;
  std::optional<std::vector<wxString>> shown = model_.answer(*ack);
  if (!shown) return;
  list_->Clear();
  for (const wxString& line : *shown) list_->Append(line);
}

void ReverseClientsDialogController::onAdd() {
  std::optional<wxString> typed =
      prompts_.textEntry(translate("ASK_FOR_REVERSE_CLIENT"), kCaption, kReverseClientPrompt, run_.dialog());
  std::optional<ReverseClientsModel::Add> add = model_.add(typed);
  if (!add || !list_) return;
  list_->Append(add->line);
  busPost(BUS_ADD_REVERSE_CLIENT, add->request);
}

void ReverseClientsDialogController::onRemove() {
  const int selected = list_ ? list_->GetSelection() : wxNOT_FOUND;
  if (selected == wxNOT_FOUND) {
    selectionMessage();
    return;
  }
  busPost(BUS_REMOVE_REVERSE_CLIENT, model_.remove(list_->GetString(selected)));
  list_->Delete(selected);
}

// ---- manual hubs ------------------------------------------------------------------

SpecifyHubsDialogController::SpecifyHubsDialogController(wxWindow* parent, UserPrompts& prompts, Application& app)
    : run_(parent, "specifyHubsDialog"), prompts_(prompts) {
  wxDialog* d = run_.dialog();
  if (!d) return;
  list_ = run_.find<wxListBox>("listBox");
  if (auto* heading = run_.find<wxStaticText>("manageIgnoresColumnHeading"))
    heading->SetLabel(ignoredDeviceHeadings(heading->GetLabel()));
  closeOnOk(run_);
  bindButton(run_, "addButton", [this] { onAdd(); });
  bindButton(run_, "delButton", [this] { onRemove(); });
  auto* reverse = run_.find<wxCheckBox>("reverseCheckBox");
  auto* sslReverse = run_.find<wxCheckBox>("sslReverseCheckBox");
  if (reverse) reverse->Bind(wxEVT_CHECKBOX, [](wxCommandEvent&) { busPost(BUS_TOGGLE_REVERSE_LOOKUP); });
  if (sslReverse) sslReverse->Bind(wxEVT_CHECKBOX, [](wxCommandEvent&) { busPost(BUS_TOGGLE_SSL_REVERSE_LOOKUP); });
  // Delete removes; every other key goes on, so Tab, Enter and Escape work.
  d->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_DELETE) {
      onRemove();
      return;
    }
    e.Skip();
  });
  if (list_)
    for (const wxString& entry : splitHubList(app.configReadString("/Settings/ManualHubs", ""))) list_->Append(entry);
  if (reverse) reverse->SetValue(app.configReadBool("/General/ReverseLookup", false));
  if (sslReverse) sslReverse->SetValue(app.configReadBool("/General/SSLReverseLookup", false));
  run_.fitAtLeast(wxSize(440, 308));
  d->CentreOnParent(wxBOTH);
  result_ = run_.run();
}

void SpecifyHubsDialogController::onAdd() {
  std::optional<wxString> typed = prompts_.textEntry(hubAddQuestion(), kCaption, hubPromptText(), run_.dialog());
  if (list_) apply(addHub(typed, lines(*list_)));
}

void SpecifyHubsDialogController::onRemove() {
  if (!list_) return;
  wxArrayInt selections;
  list_->GetSelections(selections);
  std::vector<wxString> selected;
  for (int i : selections) selected.push_back(list_->GetString(i));
  apply(removeHubs(selected));
}

void SpecifyHubsDialogController::apply(const HubStep& step) {
  for (const HubStep::Post& p : step.posts) {
    switch (p.id) {
      case BUS_MANUAL_HUB_ADD:
      case BUS_MANUAL_HUB_REMOVE: busPost(p.id, p.hostPort); break;
      case BUS_RENDEZVOUS_HUB_ADD:
      case BUS_RENDEZVOUS_HUB_REMOVE: busPost(p.id, p.text); break;
      default: busPost(p.id, p.message); break;
    }
  }
  for (const wxString& line : step.append) list_->Append(line);
  for (const wxString& line : step.remove) {
    const int at = list_->FindString(line, true);
    if (at != wxNOT_FOUND) list_->Delete(at);
  }
}

}  // namespace tw
