// Gives a server's administration script its functions: it binds names on the script engine to
// lambdas that work on the running dialog, the user and the server connection. registerAdminScript
// makes one AdminScriptRun and registers the types first, then the functions in groups. Control
// lookups search the host's dialog, while boxes and file choosers first ask the run's prompt
// budget. Paths chosen there go into the host's picked files, which the file functions consult
// before touching anything. The lambdas hold host and engine by reference, so both must outlive
// every script call; the run is shared and lives as long as a lambda holds it.
#define TW_LOG_COMPONENT "ServerAdminController"
#include "dialogs/admin_script_api.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "common/Log.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/user_prompts.h"
#include "dialogs/admin_script_types.h"
#include "script/engine.h"

namespace tw {
namespace {

using script::Engine;
using script::Value;

wxString wide(const std::string& s) { return admin::fromScript(s); }
std::string narrow(const wxString& s) { return admin::toScript(s); }
using admin::logAs;

// Depth first, the window itself first.
wxWindow* findFirst(wxWindow* w, const std::function<bool(wxWindow*)>& match) {
  // The window must not be null. The recursion stops at the first match, so of two windows that
  // both match, the one earlier in child order wins, even if it sits deeper.
  if (match(w)) return w;
  for (wxWindow* child : w->GetChildren())
    if (wxWindow* found = findFirst(child, match)) return found;
  return nullptr;
}

// By window name; only when none has it, by label.
wxWindow* lookup(wxWindow& dialog, const std::string& key) {
  const wxString k = wide(key);
  // The name pass covers the whole tree before any label is compared: a deeply nested window named
  // "Save" wins over a top-level button merely labelled "Save".
  if (wxWindow* w = findFirst(&dialog, [&](wxWindow* c) { return c->GetName() == k; })) return w;
  return findFirst(&dialog, [&](wxWindow* c) { return c->GetLabel() == k; });
}

// UTF-16 units, as the script's authors count them.
int32_t utf16Length(const wxString& s) {
  int32_t n = 0;
  // A character beyond U+FFFF takes a surrogate pair in UTF-16: "a" followed by U+1F600 counts 1 +
  // 2 = 3.
  for (wxUniChar c : s) n += c.GetValue() > 0xFFFF ? 2 : 1;
  return n;
}

// The menu item's XRC name, or the empty text.
std::string popupMenu(Engine& e, AdminScriptHost& host, AdminScriptRun& run, const std::string& name) {
  const wxXmlNode* node = wxXmlResource::Get()->GetResourceNode(wide(name));
  // Checked before the budget is asked, so a wrong name or a resource of another class costs the
  // script none of its prompts.
  if (!node || node->GetAttribute("class") != "wxMenu") return {};
  if (!run.mayPrompt("ShowPopupMenu", name)) return {};
  // A menu shown as a popup is not taken over by the window, so it is owned here and must live
  // until the choice has been turned into a name.
  std::unique_ptr<wxMenu> menu(wxXmlResource::Get()->LoadMenu(wide(name)));
  if (!menu) return {};
  int id = wxID_NONE;
  {
    // The wait covers just the popup; its scope closes before the result is converted, so the
    // script's own time runs again from there.
    Engine::UserWait wait(e);
    id = host.prompts().popupMenu(&host.adminDialog(), *menu);
  }
  if (id == wxID_NONE) return {};
  return narrow(wxXmlResource::FindXRCIDById(id));
}

void registerTypes(Engine& e) {
  // Expands to the base relations and then the type names; the functions registered later name
  // these types in their parameters.
  TW_REGISTER_ADMIN_SCRIPT_TYPES(e)

  // A narrow text passes where the toolkit wants its own string.
  e.addConversion<std::string, const wxString&>([](const std::string& s) { return wide(s); });
}

// Each typed lookup takes the first window that lookup finds and then casts it. A window of
// another class therefore gives null, and the search does not go on to a later window of the same
// name.
void registerControls(Engine& e, AdminScriptHost& h) {
  e.addFunction("GetControl", [&h](const std::string& n) { return lookup(h.adminDialog(), n); });
  e.addFunction("CheckBox", [&h](const std::string& n) { return dynamic_cast<wxCheckBox*>(lookup(h.adminDialog(), n)); });
  e.addFunction("ComboBox", [&h](const std::string& n) { return dynamic_cast<wxComboBox*>(lookup(h.adminDialog(), n)); });
  e.addFunction("RadioButton",
                [&h](const std::string& n) { return dynamic_cast<wxRadioButton*>(lookup(h.adminDialog(), n)); });
  e.addFunction("Button", [&h](const std::string& n) { return dynamic_cast<wxButton*>(lookup(h.adminDialog(), n)); });
  e.addFunction("Choice", [&h](const std::string& n) { return dynamic_cast<wxChoice*>(lookup(h.adminDialog(), n)); });
  e.addFunction("TextCtrl", [&h](const std::string& n) { return dynamic_cast<wxTextCtrl*>(lookup(h.adminDialog(), n)); });
  e.addFunction("Book", [&h](const std::string& n) { return dynamic_cast<wxBookCtrlBase*>(lookup(h.adminDialog(), n)); });
  e.addFunction("Append", [](wxItemContainer* c, const wxString& s) { c->Append(s); });
  e.addFunction("SetStringSelection", [](wxItemContainerImmutable* c, const wxString& s) { c->SetStringSelection(s); });
  e.addFunction("SetLabel", [](wxButton* b, const std::string& s) { b->SetLabel(wide(s)); });
}

void registerTexts(Engine& e) {
  e.addFunction("SizeT", [](int64_t v) { return admin::sizeT(v); });
  e.addFunction("wxString", [](const std::string& s) { return wide(s); });
  e.addFunction("StdString", [](const wxString& s) { return narrow(s); });
  e.addFunction("wxStringLen", [](const wxString& s) { return utf16Length(s); });
  e.addFunction("SubStr", [](const std::string& s, int32_t start, int32_t length) { return admin::subStr(s, start, length); });
  e.addFunction("RemoveCRLFAndTrim", [](const std::string& s) { return admin::removeCRLFAndTrim(s); });
  // The tokenizer is handed over in a shared pointer, so the script's value owns it. The text and
  // delimiters are converted on creation, and each GetNextToken moves this one object forward.
  e.addFunction("StringTokenizer", [](const std::string& text, const std::string& delimiters) {
    return std::make_shared<wxStringTokenizer>(wide(text), wide(delimiters), wxTOKEN_DEFAULT);
  });
  e.addFunction("HasMoreTokens", [](wxStringTokenizer* t) { return t->HasMoreTokens(); });
  e.addFunction("GetNextToken", [](wxStringTokenizer* t) { return t->GetNextToken(); });
  e.addFunction("DeleteStringTokenizer", [](Value t) {
    // Deleting null does nothing. For other values the kind is tested before t.obj is read, and
    // the exact host type before anything is released, so a control passed by mistake raises an
    // error and is left alone.
    if (t.isNull()) return;
    if (t.type != script::Type::Host || t.obj->type != std::type_index(typeid(wxStringTokenizer)))
      throw std::invalid_argument("DeleteStringTokenizer: not a string tokenizer");
    // The value is invalidated before its owner is dropped, so that it is no longer a valid value
    // by the time the tokenizer is destroyed.
    script::invalidate(t);
    t.obj->owner.reset();  // the tokenizer itself goes now
  });
}

// The lambdas copy the shared run but ask the engine for entryId at each call, so a record counts
// against the entry running then and not the one that was current at registration.
void registerMessages(Engine& e, AdminScriptHost& h, const std::shared_ptr<AdminScriptRun>& run) {
  // The script's text is the message; it is never a format.
  e.addFunction("Log", [run, &e](const std::string& s) { run->log(e.entryId(), wxLOG_Message, "log", s); });
  e.addFunction("LogError", [run, &e](const std::string& s) { run->log(e.entryId(), wxLOG_Error, "logError", s); });
  e.setOutput([run, &e](const std::string& s) { run->log(e.entryId(), wxLOG_Message, "print", s); });
  // Boxes and prompts beyond a few in a row are not shown: each answers as
  // if the user had cancelled it.
  e.addFunction("ErrorMsgBox", [run](const std::string& s) {
    // Posted on the bus without an answer to wait for, so unlike the questions below it needs no
    // UserWait.
    if (run->mayPrompt("ErrorMsgBox", s)) busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(wide(s), wxOK | wxICON_ERROR));
  });
  e.addFunction("InfoMsgBox", [run](const std::string& s) {
    if (run->mayPrompt("InfoMsgBox", s))
      busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(wide(s), wxOK | wxICON_INFORMATION));
  });
  // The time the user takes to answer is not the script's.
  e.addFunction("YesNoMsgBox", [&h, &e, run](const std::string& s) {
    // A refused question answers false, the same as No; scripts cannot tell the two apart.
    if (!run->mayPrompt("YesNoMsgBox", s)) return false;
    Engine::UserWait wait(e);
    return h.prompts().yesNo(wide(s), "Tarnwell Client", wxYES_NO | wxICON_QUESTION, nullptr) == wxYES;
  });
  e.addFunction("GetTextInput", [&h, &e, run](const std::string& message, const std::string& initial) {
    // Refusal and cancelling both give back the initial text, so the script sees the same result
    // as from a user who accepted it unchanged.
    if (!run->mayPrompt("GetTextInput", message)) return initial;
    Engine::UserWait wait(e);
    std::optional<wxString> text = h.prompts().textEntry(wide(message), "Tarnwell Client", wide(initial), &h.adminDialog());
    return text ? narrow(*text) : initial;
  });
  e.addFunction("SelectFileForSave", [&h, &e, run](const std::string& name, const std::string& wildcard) {
    if (!run->mayPrompt("SelectFileForSave", name)) return std::string();
    std::optional<wxString> path;
    {
      Engine::UserWait wait(e);
      path = h.prompts().fileToSave("Save File", wide(wildcard), wide(name), h.opener());
    }
    if (!path) return std::string();
    // The path has to be recorded before the script receives it, because the file functions
    // compare against this record. Cancelling returns above and records nothing.
    h.pickedFiles().pick(narrow(*path));
    return narrow(*path);
  });
  e.addFunction("SelectFileForOpen", [&h, &e, run](const std::string& wildcard) {
    if (!run->mayPrompt("SelectFileForOpen", wildcard)) return std::string();
    std::optional<wxString> path;
    {
      Engine::UserWait wait(e);
      path = h.prompts().fileToOpen("Select File", wide(wildcard), h.opener());
    }
    if (!path) return std::string();
    // Recorded in the same UTF-8 form that is returned, so the path the script passes back later
    // matches what was picked.
    h.pickedFiles().pick(narrow(*path));
    return narrow(*path);
  });
  e.addFunction("ShowPopupMenu", [&h, &e, run](const std::string& name) { return popupMenu(e, h, *run, name); });
}

void registerFiles(Engine& e, AdminScriptHost& h, const std::shared_ptr<AdminScriptRun>& run) {
  // A server's script reaches only the files the user picked in this run.
  auto permitted = [&h, &e, run](const char* function, const std::string& path) {
    if (h.pickedFiles().allows(path)) return true;
    run->log(e.entryId(), wxLOG_Warning, function,
             std::string(function) + " refused a file the user did not pick in this dialog");
    return false;
  };
  e.addFunction("GetFileSize", [permitted, &h](const std::string& p) {
    // A refused file reports size 0, which the script cannot distinguish from an empty file by the
    // result alone.
    return permitted("GetFileSize", p) ? h.pickedFiles().fileSize(p) : uint32_t(0);
  });
  e.addFunction("GetFileData", [permitted, &h, &e](const std::string& p) {
    // The engine's string limit is passed along so that the reading side knows how long a hex text
    // the script can hold.
    return permitted("GetFileData", p) ? h.pickedFiles().fileDataHex(p, e.limits().maxStringBytes) : std::string();
  });
  e.addFunction("AppendFile", [permitted, &h](const std::string& p, const std::string& hex) {
    // The gate stands left of the &&, so a refused path never reaches the append; the script gets
    // false for a refusal as for a failed write.
    return permitted("AppendFile", p) && h.pickedFiles().appendHex(p, hex);
  });
  e.addFunction("DeleteFile", [permitted, &h](const std::string& p) {
    return permitted("DeleteFile", p) && h.pickedFiles().deleteFile(p);
  });
}

void registerServer(Engine& e, AdminScriptHost& h) {
  // A request waits for room in the connection's send queue; the entry's time
  // budget ends a wait on a server that does not read.
  auto request = [&h, &e](const admin::RemoteExecRecord& r) {
    while (!h.remoteExec(r)) e.checkTime();
  };
  // Three overloads by argument count fill the same record. Parts left out are empty texts, which
  // the record defines as no callback and no context.
  e.addFunction("RemoteExec", [request](const std::string& c) { request({c, "", ""}); });
  e.addFunction("RemoteExec", [request](const std::string& c, const std::string& cb) { request({c, cb, ""}); });
  e.addFunction("RemoteExec", [request](const std::string& c, const std::string& cb, const std::string& ctx) {
    request({c, cb, ctx});
  });
  e.addFunction("GetAdminPassword", [&h]() { return narrow(h.adminPassword()); });
  // Retries like a remote execution while the queue is full. A password that cannot serve as a key
  // leaves the loop through the host's exception, not through a result.
  e.addFunction("SetAdminPassword", [&h, &e](const std::string& p) {
    while (!h.setAdminPassword(p)) e.checkTime();
  });
  e.addFunction("GetClientVersion", []() { return std::string("5.1.4"); });
  e.addFunction("isMR3040", []() { return false; });
}

// Each typed on the class the script knows it by: in the toolkit several are
// declared on other bases (GetValue of a combo box on its text entry), and
// a member pointer would carry that class instead.
void registerMembers(Engine& e) {
  e.addFunction("SetSelection", [](wxChoice* c, int32_t n) { c->SetSelection(n); });
  // With nothing selected the toolkit gives wxNOT_FOUND, which is -1, so the result stays signed.
  e.addFunction("GetSelection", [](wxChoice* c) { return int32_t(c->GetSelection()); });
  // Returns the page that was selected before the change, as the toolkit does, not the new one.
  e.addFunction("SetSelection", [](wxBookCtrlBase* b, uint64_t page) { return int32_t(b->SetSelection(size_t(page))); });
  e.addFunction("IsChecked", [](wxCheckBoxBase* c) { return c->IsChecked(); });
  e.addFunction("SetValue", [](wxCheckBox* c, bool on) { c->SetValue(on); });
  e.addFunction("Enable", [](wxWindowBase* w, bool on) { return w->Enable(on); });
  e.addFunction("Close", [](wxWindowBase* w, bool force) { return w->Close(force); });
  e.addFunction("Clear", [](wxComboBox* c) { c->Clear(); });
  e.addFunction("SetValue", [](wxComboBox* c, const wxString& s) { c->SetValue(s); });
  e.addFunction("GetValue", [](wxComboBox* c) { return c->GetValue(); });
  e.addFunction("SetValue", [](wxRadioButton* r, bool on) { r->SetValue(on); });
  e.addFunction("GetValue", [](wxRadioButton* r) { return r->GetValue(); });
  e.addFunction("GetValue", [](wxTextCtrl* t) { return t->GetValue(); });
  e.addFunction("SetValue", [](wxTextCtrlBase* t, const wxString& s) { t->SetValue(s); });
}

}  // namespace

namespace admin {
// The length is passed explicitly, so a zero byte inside the text does not end it. Bytes that are
// not valid UTF-8 give an empty text.
wxString fromScript(const std::string& bytes) { return wxString::FromUTF8(bytes.data(), bytes.size()); }
std::string toScript(const wxString& text) {
  // The buffer must stay in scope while its bytes are copied; its own length is used so that
  // embedded zero bytes survive.
  const wxScopedCharBuffer b = text.utf8_str();
  return std::string(b.data(), b.length());
}
void logAs(int level, const char* function, const wxString& text) {
  log::write(static_cast<wxLogLevel>(level), __FILE__, __LINE__, function, TW_LOG_COMPONENT, text);
}
// Works on bytes before conversion, because a cut inside a character would make the whole text
// invalid UTF-8.
wxString logLine(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return fromScript(text);
  // Steps back while the first byte to be dropped is a continuation byte. With maxBytes 5 and
  // "abcd" plus a two-byte character, byte 5 is a continuation, so end becomes 4 and the note says
  // 2 more bytes.
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fromScript(text.substr(0, end)) +
         wxString::Format(" [%llu more bytes left out]", static_cast<unsigned long long>(text.size() - end));
}
}  // namespace admin

// Log records are limited by lines and bytes, prompts by number alone: their byte limit is the
// largest value there is, so it never decides.
AdminScriptRun::AdminScriptRun()
    : log_({kLogLinesPerEntry, kLogBytesPerEntry, false}),
      prompts_({kPromptsInARow, UINT64_MAX, false, "boxes and prompts"}) {}

void AdminScriptRun::log(uint64_t entry, int level, const char* function, const std::string& text) {
  // The budget is renewed lazily, at the first record of a new entry, so the count of what an
  // entry left out appears just before the next entry's first line.
  if (entry != logEntry_) {
    log_.flush();  // the count of the entry before
    logEntry_ = entry;
  }
  // Cut before it is admitted, so one huge text is charged at its shortened length. Lines of the
  // full 8 KiB use up the 256 KiB after about 32, well before the 200-line limit.
  const wxString line = admin::logLine(text, kLogLineBytes);
  if (log_.admit(static_cast<wxLogLevel>(level), __FILE__, __LINE__, function, TW_LOG_COMPONENT, "script", line))
    admin::logAs(level, function, line);
}

bool AdminScriptRun::mayPrompt(const char* function, const std::string& text) {
  // The description is built on every call, admitted or not, and holds at most 200 bytes of the
  // script's text plus the note on what was cut.
  return prompts_.admit(wxLOG_Warning, __FILE__, __LINE__, function, TW_LOG_COMPONENT, "prompt",
                        wxString(function) + ": " + admin::logLine(text, 200));
}

void AdminScriptRun::userActed() { prompts_.flush(); }

// The types must come first. The returned run is the same object the lambdas hold, so userActed on
// it renews the prompts of this very script.
std::shared_ptr<AdminScriptRun> registerAdminScript(Engine& engine, AdminScriptHost& host) {
  auto run = std::make_shared<AdminScriptRun>();
  registerTypes(engine);
  registerControls(engine, host);
  registerTexts(engine);
  registerMessages(engine, host, run);
  registerFiles(engine, host, run);
  registerServer(engine, host);
  registerMembers(engine);
  return run;
}

}  // namespace tw
