// Opens an administration dialog that arrives as an enciphered XRC document with a script inside.
// The constructor does the whole job: it asks for the password, deciphers and checks the document,
// loads it from a memory file, runs its script, binds the controls and blocks in the modal loop.
// During that loop, control events and remote replies become calls of script functions, while
// remoteExec and setAdminPassword send requests sealed with password_. One dialog runs at a time,
// guarded by g_running. Flags record what was acquired, and the destructor undoes just that.
#define TW_LOG_COMPONENT "ServerAdminController"
#include "dialogs/server_admin_controller.h"

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <set>
#include <stdexcept>
#include <utility>

#include "common/Log.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/user_prompts.h"
#include "dialogs/logic/admin_document.h"
#include "gui/wx_prompts.h"

namespace tw {
namespace {

using script::Value;

// Two names of one file: the memory handler registers it under the bare name, and the resource
// loader asks for it with the memory: prefix. They must be changed together.
const char* const kMemoryFile = "ServerAdmin.xrc";
const char* const kDocument = "memory:ServerAdmin.xrc";
const char* const kNotLoaded = "serverAdmin failed to load, did you enter the correct password?";

// Held by the one controller whose active_ is true, from its constructor to its destructor.
bool g_running = false;

wxString wide(const std::string& s) { return admin::fromScript(s); }
std::string narrow(const wxString& s) { return admin::toScript(s); }
using admin::logAs;

// A document the toolkit must not read: one error line and a box, as for a
// wrong password.
void refuse(admin::DocumentVerdict verdict) {
  // Every verdict other than TooLarge is reported as too deep, so callers must sort out NotXml and
  // Readable before coming here.
  const wxString why = verdict == admin::DocumentVerdict::TooLarge
                           ? wxString::Format("it is larger than %zu bytes", admin::kMaxDocumentBytes)
                           : wxString::Format("its elements nest deeper than %d levels", admin::kMaxDocumentDepth);
  logAs(wxLOG_Error, "ServerAdminController", "serverAdmin refused the server's document: " + why);
  busPost(BUS_SHOW_MESSAGE,
          MessageBoxEvent("The server's administration document cannot be shown.", wxOK | wxICON_ERROR));
}

// The local file handler of the toolkit's file system takes every path below
// a root; no path lies below a file.
const char* const kNoLocalFiles = "/dev/null/";

// The toolkit has a public call to set the root but none to read it. Deriving from the handler
// gives access to the protected member, so the old root can be restored.
struct LocalRoot : wxLocalFSHandler {
  static wxString current() { return ms_root; }
};

// A script's error for the log: its text is the script's (a value it threw),
// so it is cut like the script's own lines.
wxString failure(const std::exception& e) { return admin::logLine(e.what(), AdminScriptRun::kLogLineBytes); }

// The XRC name of the control that raised the event.
std::string controlName(const wxEvent& evt) {
  // XRC gives each window the name attribute of its object, so the script sees the names its own
  // document uses. An event from something that is not a window yields an empty name.
  auto* w = wxDynamicCast(evt.GetEventObject(), wxWindow);
  return w ? narrow(w->GetName()) : std::string();
}

}  // namespace

bool ServerAdminController::running() { return g_running; }

ServerAdminController::ServerAdminController(wxWindow* parent, UserPrompts& prompts, const uint8_t* document,
                                             int32_t byteCount, int32_t connectionId, const wxString& serverName,
                                             script::Limits limits)
    : parent_(parent), prompts_(prompts), limits_(limits) {
  // Returning before active_ is set matters: the destructor of this dropped controller must not
  // clear the flag that belongs to the open dialog.
  if (g_running) {
    // The open dialog is modal: a second one cannot be what the user asked for.
    logAs(wxLOG_Warning, "ServerAdminController",
          "A server administration document arrived while an administration dialog is open; dropped");
    return;
  }
  g_running = true;
  active_ = true;
  // A negative count becomes 0, because run casts it to size_t, where -1 would turn into the
  // largest possible size.
  run(document, byteCount < 0 ? 0 : byteCount, connectionId, serverName);
}

// Remembers the root in force before closing local files, so that the destructor can put back
// exactly that one.
ServerAdminController::LocalFilesClosed::LocalFilesClosed() : previousRoot_(LocalRoot::current()) {
  wxLocalFSHandler::Chroot(kNoLocalFiles);
}

ServerAdminController::LocalFilesClosed::~LocalFilesClosed() { wxLocalFSHandler::Chroot(previousRoot_); }

void ServerAdminController::run(const uint8_t* document, int32_t byteCount, int32_t connectionId,
                                const wxString& serverName) {
  // Its size is known before the password: no need to ask for one.
  if (static_cast<size_t>(byteCount) > admin::kMaxDocumentBytes) {
    refuse(admin::DocumentVerdict::TooLarge);
    return;
  }
  std::optional<wxString> entered =
      prompts_.passwordEntry("Please enter the administrator password", "Enter Password", parent_);
  if (!entered) return;
  password_ = *entered;

  std::vector<uint8_t> plain;
  const std::vector<uint8_t> enciphered(document, document + byteCount);
  // A failed decipher and a result that does not look like a document are both taken as a wrong
  // password.
  if (!admin::adminDecipher(password_, enciphered, plain) || !admin::looksDeciphered(plain)) {
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("That password is not correct", wxOK | wxICON_ERROR));
    return;
  }

  // What the toolkit cannot read it is not given at all.
  const admin::DocumentVerdict verdict = admin::checkDocument(plain.data(), plain.size());
  // Text that is not XML only gets a log line; the two limits are reported to the user as well,
  // through refuse.
  if (verdict == admin::DocumentVerdict::NotXml) {
    logAs(wxLOG_Error, "ServerAdminController", kNotLoaded);
    return;
  }
  if (verdict != admin::DocumentVerdict::Readable) {
    refuse(verdict);
    return;
  }

  connectionId_ = connectionId;
  // The document is the server's: none of its pictures, pages or links may
  // read a local file, while it loads nor while its dialog runs.
  localFilesClosed_ = std::make_unique<LocalFilesClosed>();
  // The handler is global and stays registered after this dialog, so it is added only when nothing
  // serves memory paths yet.
  if (!wxFileSystem::HasHandlerForPath("memory:x")) wxFileSystem::AddHandler(new wxMemoryFSHandler);
  // The document's own bytes: its XML declaration says how to read them.
  wxMemoryFSHandler::AddFileWithMimeType(kMemoryFile, plain.data(), plain.size(), "text/xml");
  // Set before loading is tried, so the destructor removes the memory file even when the load
  // fails.
  documentRegistered_ = true;

  if (!wxXmlResource::Get()->Load(kDocument)) {
    logAs(wxLOG_Error, "ServerAdminController", kNotLoaded);
    return;
  }
  documentLoaded_ = true;

  // Fills the existing dialog_ member and creates no separate window object, so the dialog lives
  // as long as the controller.
  if (!wxXmlResource::Get()->LoadDialog(&dialog_, parent_, "mainDialog")) {
    logAs(wxLOG_Error, "ServerAdminController", "No serverAdminDialog found in admin script!");
    return;
  }

  // The script must have run before replies and controls are bound: their handlers look up
  // functions that this run defines. If it fails, the dialog is never shown.
  if (!scriptDialogSetup()) return;

  busBind(BUS_REMOTE_EXEC_RESPONSE, this, &ServerAdminController::handleRemoteExecResponse);
  responsesBound_ = true;

  if (const wxXmlNode* node = wxXmlResource::Get()->GetResourceNode("mainDialog")) bindControls(node);
  // Without a Cancel button the toolkit would leave the dialog open on Close.
  dialog_.Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
    if (dialog_.IsModal())
      dialog_.EndModal(wxID_CANCEL);
    else
      e.Skip();
  });

  dialog_.SetTitle("Quarrybox Configuration for " + serverName);
  dialog_.Centre(wxBOTH);
  if (dialog_.IsIconized()) dialog_.Iconize(false);
  dialog_.Raise();
  // Blocks until the dialog ends. Events and replies are handled inside this call, so the
  // constructor returns only when the administration is over.
  ModalGuard::instance().run(dialog_);
}

// Takes things down in the reverse order of run: replies stop before the engine they would call is
// gone, and the resource is unloaded before the file it came from is removed. Each flag covers one
// step, so this also fits a run that stopped halfway.
ServerAdminController::~ServerAdminController() {
  if (responsesBound_) busUnbind(BUS_REMOTE_EXEC_RESPONSE, this, &ServerAdminController::handleRemoteExecResponse);
  engine_.reset();
  if (documentLoaded_) wxXmlResource::Get()->Unload(kDocument);
  if (documentRegistered_) wxMemoryFSHandler::RemoveFile(kMemoryFile);
  password_.clear();
  if (active_) g_running = false;
}

// Runs the document's script element and answers whether the dialog may open. A missing element
// and an exception from the script both end in one log line and false.
bool ServerAdminController::scriptDialogSetup() {
  const wxXmlNode* node = wxXmlResource::Get()->GetResourceNode("script");
  if (!node) {
    logAs(wxLOG_Error, "scriptDialogSetup", "There is no script associated with this admin gui!");
    return false;
  }
  try {
    engine_ = std::make_unique<script::Engine>(limits_);
    // The functions offered to the script are registered before it is evaluated, because its
    // top-level code may already call them.
    run_ = registerAdminScript(*engine_, *this);
    std::string text;
    // Only the first text or CDATA child counts; an element with neither runs as an empty script.
    for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) {
      if (child->GetType() == wxXML_TEXT_NODE || child->GetType() == wxXML_CDATA_SECTION_NODE) {
        text = narrow(child->GetContent());
        break;
      }
    }
    engine_->evaluate(text, "script");
    return true;
  } catch (const std::exception& e) {
    logAs(wxLOG_Error, "scriptDialogSetup", "scriptDialogSetup caught script exception " + failure(e));
    return false;
  }
}

// Walks the XML of the dialog and not its windows, because the class attribute decides which event
// to bind. The bindings sit on the dialog, filtered by id, since command events travel up from the
// control to it.
void ServerAdminController::bindControls(const wxXmlNode* node) {
  std::set<std::pair<wxString, int>> bound;
  std::function<void(const wxXmlNode*)> walk = [&](const wxXmlNode* n) {
    if (n->GetType() == wxXML_ELEMENT_NODE && n->GetName() == "object" && n->HasAttribute("class") &&
        n->HasAttribute("name")) {
      const wxString cls = n->GetAttribute("class");
      // The id depends on the name alone, so the class is part of the key: a wxButton and a
      // wxChoice both named mode have the same id but form two pairs, and each gets its binding.
      const int id = wxXmlResource::GetXRCID(n->GetAttribute("name"));
      // Two controls of one name and class share one binding: one click, one call.
      if (bound.insert({cls, id}).second) {
        if (cls == "wxChoice")
          dialog_.Bind(wxEVT_CHOICE, &ServerAdminController::handleChoiceSelected, this, id);
        else if (cls == "wxButton")
          dialog_.Bind(wxEVT_BUTTON, &ServerAdminController::handleButtonClicked, this, id);
        else if (cls == "wxCheckBox")
          dialog_.Bind(wxEVT_CHECKBOX, &ServerAdminController::handleCheckBoxClicked, this, id);
        else if (cls == "wxRadioButton")
          dialog_.Bind(wxEVT_RADIOBUTTON, &ServerAdminController::handleRadioButtonClicked, this, id);
      }
    }
    // Goes on below every node, bound or not, since controls are nested inside sizer items and
    // panels.
    for (const wxXmlNode* child = n->GetChildren(); child; child = child->GetNext()) walk(child);
  };
  walk(node);
}

// Evaluates the name to get the function value and throws if it is anything else. Script errors
// come out as exceptions too, so each caller catches them and logs one line; none may escape into
// the toolkit's event loop.
void ServerAdminController::callScript(const std::string& name, std::vector<Value> args) {
  Value f = engine_->evaluate(name, "callback");
  if (f.type != script::Type::Function) throw std::runtime_error(name + " is not a function");
  engine_->call(f, std::move(args));
}

// Passes the control's name and the label of the chosen item, not its index: picking Fast in a
// choice named mode calls choiceSelected("mode", "Fast").
void ServerAdminController::handleChoiceSelected(wxCommandEvent& evt) {
  userActed();
  const std::string name = controlName(evt);
  const std::string item = narrow(evt.GetString());
  try {
    callScript("choiceSelected", {Value::string(name), Value::string(item)});
  } catch (const std::exception& e) {
    logAs(wxLOG_Error, "handleChoiceSelected",
          "choiceSelected(" + wide(name) + ", " + wide(item) + ") script failed, " + failure(e));
  }
}

void ServerAdminController::handleCheckBoxClicked(wxCommandEvent& evt) {
  userActed();
  const std::string name = controlName(evt);
  const bool checked = evt.IsChecked();
  try {
    // The script receives a real boolean; the 1 or 0 in the error line below is for the log only.
    callScript("checkClicked", {Value::string(name), Value::boolean(checked)});
  } catch (const std::exception& e) {
    logAs(wxLOG_Error, "handleCheckBoxClicked",
          "checkClicked(" + wide(name) + ", " + (checked ? "1" : "0") + ") script failed, " + failure(e));
  }
}

void ServerAdminController::handleButtonClicked(wxCommandEvent& evt) {
  userActed();
  const std::string name = controlName(evt);
  try {
    callScript("buttonClicked", {Value::string(name)});
  } catch (const std::exception& e) {
    logAs(wxLOG_Error, "handleButtonClicked", "buttonClicked (" + wide(name) + ") script failed, " + failure(e));
  }
}

void ServerAdminController::handleRadioButtonClicked(wxCommandEvent& evt) {
  userActed();
  const std::string name = controlName(evt);
  try {
    // The name alone is enough, because the toolkit raises this event for the button that becomes
    // selected.
    callScript("radioButtonClicked", {Value::string(name)});
  } catch (const std::exception& e) {
    logAs(wxLOG_Error, "handleRadioButtonClicked",
          "radioButtonClicked(" + wide(name) + ") script failed, " + failure(e));
  }
}

void ServerAdminController::handleRemoteExecResponse(BusEvent& evt) {
  // Not passed on: the response is this dialog's alone.
  std::optional<RemoteExecResponse> response = payloadAs<RemoteExecResponse>(evt);
  if (!response) return;
  // Opened with the password in force now, which setAdminPassword may have changed since the
  // request went out. A reply that does not open, or that names no callback, is dropped without a
  // log line.
  std::optional<admin::RemoteExecRecord> record = admin::openRemoteExecResponse(password_, response->data);
  if (!record || record->callback.empty()) return;
  std::vector<Value> args{Value::string(record->first)};
  // The context is left out when empty, so the callback can get one or two arguments: first "ok"
  // with context "row3" calls it with both, while an empty context calls it with "ok" alone.
  if (!record->context.empty()) args.push_back(Value::string(record->context));
  try {
    callScript(record->callback, std::move(args));
  } catch (const std::exception& e) {
    logAs(wxLOG_Error, "handleRemoteExecResponse", "handleRemoteExecResponse script failed, " + failure(e));
  }
}

void ServerAdminController::userActed() {
  // run_ is empty until scriptDialogSetup has registered the script's functions.
  if (run_) run_->userActed();
}

bool ServerAdminController::deliver(int busId, EncryptedRequest request) {
  // Delivered, not posted: posts would pile up on the bus while the script
  // runs; this way each waits for room in the connection's send queue.
  BusEvent evt(busId);
  evt.setPayload(std::move(request));
  busDeliver(evt);
  // The receiver answers through the event's integer, which can be read here because delivery has
  // finished by now. False means the send queue had no room for the request.
  return evt.GetInt() != kAdminRequestNoRoom;
}

bool ServerAdminController::remoteExec(const admin::RemoteExecRecord& request) {
  EncryptedRequest out;
  if (!admin::sealRemoteExecRequest(password_, request, out.data)) return true;
  out.connectionId = static_cast<uint32_t>(connectionId_);
  return deliver(BUS_ADMIN_REQUEST, std::move(out));
}

// Seals the change with the current password and switches to the new one only after delivery. If
// there was no room, password_ stays as it was and later requests still use it. A password that
// gives no key is rejected by an exception before anything is sent.
bool ServerAdminController::setAdminPassword(const std::string& newPasswordBytes) {
  if (!admin::adminKey(newPasswordBytes)) throw std::length_error("password too long");
  EncryptedRequest out;
  if (!admin::sealPasswordChange(password_, newPasswordBytes, out.data)) return true;
  out.connectionId = static_cast<uint32_t>(connectionId_);
  if (!deliver(BUS_ADMIN_PASSWORD_REQUEST, std::move(out))) return false;
  // From here on, requests are sealed and replies opened with the new password.
  password_ = wide(newPasswordBytes);
  return true;
}

}  // namespace tw
