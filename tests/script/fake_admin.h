// Fake toolkit controls and the administration registrations over them, so the
// script side of the administration dialog can be tested without a display.
// The shapes (bases, multiple inheritance) follow the toolkit's classes.
#pragma once

#include "dialogs/admin_script_types.h"
#include "script/engine.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fakewx {

struct wxString {
  std::string s;
  wxString() = default;
  explicit wxString(std::string v) : s(std::move(v)) {}
};

struct wxWindowBase {
  virtual ~wxWindowBase() = default;
  std::string name, label;
  bool enabled = true, closed = false;
  std::vector<wxWindowBase*> children;
  bool Enable(bool on) { bool changed = on != enabled; enabled = on; return changed; }
  bool Close(bool) { closed = true; return true; }
};
struct wxWindow : wxWindowBase {};
struct wxControl : wxWindow {};
struct wxBookCtrlBase : wxWindow {
  int page = 0;
  int SetSelection(uint64_t p) { int old = page; page = int(p); return old; }
};
struct wxSimplebook : wxBookCtrlBase {};
struct wxItemContainerImmutable {
  virtual ~wxItemContainerImmutable() = default;
  std::vector<std::string> items;
  int selection = -1;
  void SetStringSelection(const wxString& s) {
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == s.s) selection = int(i);
  }
};
struct wxItemContainer : wxItemContainerImmutable {
  void Append(const wxString& s) { items.push_back(s.s); }
};
struct wxTextEntry {
  virtual ~wxTextEntry() = default;
  std::string text;
};
struct wxTextCtrlBase : wxControl, wxTextEntry {
  void SetValue(const wxString& v) { text = v.s; }
};
struct wxTextCtrl : wxTextCtrlBase {
  wxString GetValue() const { return wxString(text); }
};
struct wxStaticText : wxControl {};
struct wxChoice : wxControl, wxItemContainer {
  void SetSelection(int n) { selection = n; }
  int GetSelection() const { return selection; }
};
struct wxComboBox : wxControl, wxItemContainer, wxTextEntry {
  void Clear() { items.clear(); text.clear(); }
  void SetValue(const wxString& v) { text = v.s; }
  wxString GetValue() const { return wxString(text); }
};
struct wxButton : wxControl {
  void SetLabel(const std::string& l) { label = l; }
};
struct wxCheckBoxBase : wxControl {
  bool checked = false;
  bool IsChecked() const { return checked; }
};
struct wxCheckBox : wxCheckBoxBase {
  void SetValue(bool v) { checked = v; }
};
struct wxRadioButton : wxControl {
  bool value = false;
  void SetValue(bool v) { value = v; }
  bool GetValue() const { return value; }
};
struct wxStringTokenizer {
  std::vector<std::string> tokens;
  size_t next = 0;
  wxStringTokenizer(const std::string& text, const std::string& delims) {
    bool blanks = true;
    for (char c : delims)
      if (!std::isspace(static_cast<unsigned char>(c))) blanks = false;
    std::string cur;
    bool any = false;
    for (char c : text) {
      if (delims.find(c) != std::string::npos) {
        if (!blanks || !cur.empty()) tokens.push_back(cur);
        cur.clear();
        any = false;
      } else {
        cur += c;
        any = true;
      }
    }
    if (any) tokens.push_back(cur);
  }
  bool HasMoreTokens() const { return next < tokens.size(); }
  wxString GetNextToken() { return next < tokens.size() ? wxString(tokens[next++]) : wxString(); }
};

// The dialog and what the script did to the outside world.
struct AdminHost {
  wxWindow dialog;
  std::vector<std::unique_ptr<wxWindowBase>> owned;
  std::vector<std::string> calls;  // RemoteExec, Log, message boxes, ...
  std::string password = "secret";

  template <class T> T* add(const std::string& name, const std::string& label = "") {
    auto w = std::make_unique<T>();
    w->name = name;
    w->label = label;
    T* p = w.get();
    dialog.children.push_back(p);
    owned.push_back(std::move(w));
    return p;
  }

  wxWindowBase* find(const std::string& key) {
    dialog.name = "mainDialog";
    std::vector<wxWindowBase*> order{&dialog};
    for (auto* c : dialog.children) order.push_back(c);
    for (auto* w : order) if (w->name == key) return w;
    for (auto* w : order) if (w->label == key) return w;
    return nullptr;
  }
  template <class T> T* findAs(const std::string& key) { return dynamic_cast<T*>(find(key)); }
};

inline std::string quote(const std::string& s) { return "\"" + s + "\""; }

// The administration dialog's script interface, registered as the client does.
inline void registerAdmin(tw::script::Engine& e, AdminHost& h) {
  // Base relations first, then type names (the dialog's own list), then functions.
  TW_REGISTER_ADMIN_SCRIPT_TYPES(e)

  // Narrow texts pass where the toolkit wants its own string.
  e.addConversion<std::string, const wxString&>([](const std::string& s) { return wxString(s); });

  e.addFunction("GetControl", [&h](const std::string& n) -> wxWindow* {
    return static_cast<wxWindow*>(dynamic_cast<wxWindow*>(h.find(n)));
  });
  e.addFunction("CheckBox", [&h](const std::string& n) { return h.findAs<wxCheckBox>(n); });
  e.addFunction("ComboBox", [&h](const std::string& n) { return h.findAs<wxComboBox>(n); });
  e.addFunction("RadioButton", [&h](const std::string& n) { return h.findAs<wxRadioButton>(n); });
  e.addFunction("Button", [&h](const std::string& n) { return h.findAs<wxButton>(n); });
  e.addFunction("Choice", [&h](const std::string& n) { return h.findAs<wxChoice>(n); });
  e.addFunction("TextCtrl", [&h](const std::string& n) { return h.findAs<wxTextCtrl>(n); });
  e.addFunction("Book", [&h](const std::string& n) { return h.findAs<wxBookCtrlBase>(n); });
  e.addFunction("Append", [](wxItemContainer* c, const wxString& s) { c->Append(s); });
  e.addFunction("SetStringSelection", [](wxItemContainerImmutable* c, const wxString& s) { c->SetStringSelection(s); });
  e.addFunction("SetLabel", [](wxButton* b, const std::string& s) { b->SetLabel(s); });

  e.addFunction("SizeT", [](int64_t v) { return uint64_t(v); });
  e.addFunction("wxString", [](const std::string& s) { return wxString(s); });
  e.addFunction("StdString", [](const wxString& s) { return s.s; });
  e.addFunction("wxStringLen", [](const wxString& s) { return int32_t(s.s.size()); });
  e.addFunction("SubStr", [](const std::string& s, int32_t start, int32_t len) {
    if (start < 0 || size_t(start) > s.size()) throw std::out_of_range("SubStr: start beyond the end");
    return s.substr(size_t(start), len < 0 ? std::string::npos : size_t(len));
  });
  e.addFunction("RemoveCRLFAndTrim", [](const std::string& s) {
    std::string t = s;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    size_t b = 0;
    while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    std::string out;
    for (char c : t.substr(b))
      if (c != '\r' && c != '\n') out += c;
    return out;
  });
  e.addFunction("StringTokenizer", [](const std::string& t, const std::string& d) {
    return std::make_shared<wxStringTokenizer>(t, d);
  });
  e.addFunction("HasMoreTokens", [](wxStringTokenizer* t) { return t->HasMoreTokens(); });
  e.addFunction("GetNextToken", [](wxStringTokenizer* t) { return t->GetNextToken(); });
  e.addFunction("DeleteStringTokenizer", [](tw::script::Value t) { tw::script::invalidate(t); });

  auto record = [&h](const std::string& what) { h.calls.push_back(what); };
  e.addFunction("Log", [record](const std::string& s) { record("Log(" + quote(s) + ")"); });
  e.addFunction("LogError", [record](const std::string& s) { record("LogError(" + quote(s) + ")"); });
  e.addFunction("ErrorMsgBox", [record](const std::string& s) { record("ErrorMsgBox(" + quote(s) + ")"); });
  e.addFunction("InfoMsgBox", [record](const std::string& s) { record("InfoMsgBox(" + quote(s) + ")"); });
  e.addFunction("YesNoMsgBox", [record](const std::string& s) { record("YesNoMsgBox(" + quote(s) + ")"); return true; });
  e.addFunction("GetTextInput", [record](const std::string& m, const std::string& d) { record("GetTextInput(" + quote(m) + ")"); return d; });
  e.addFunction("SelectFileForSave", [record](const std::string& n, const std::string&) { record("SelectFileForSave(" + quote(n) + ")"); return std::string(); });
  e.addFunction("SelectFileForOpen", [record](const std::string& w) { record("SelectFileForOpen(" + quote(w) + ")"); return std::string(); });
  e.addFunction("ShowPopupMenu", [record](const std::string& m) { record("ShowPopupMenu(" + quote(m) + ")"); return std::string(); });
  e.addFunction("GetFileSize", [](const std::string&) { return uint32_t(0); });
  e.addFunction("GetFileData", [](const std::string&) { return std::string(); });
  e.addFunction("AppendFile", [record](const std::string& p, const std::string& hex) { record("AppendFile(" + quote(p) + ", " + quote(hex) + ")"); return true; });
  e.addFunction("DeleteFile", [record](const std::string& p) { record("DeleteFile(" + quote(p) + ")"); return true; });
  e.addFunction("RemoteExec", [record](const std::string& c) { record("RemoteExec(" + quote(c) + ")"); });
  e.addFunction("RemoteExec", [record](const std::string& c, const std::string& cb) { record("RemoteExec(" + quote(c) + ", " + quote(cb) + ")"); });
  e.addFunction("RemoteExec", [record](const std::string& c, const std::string& cb, const std::string& ctx) {
    record("RemoteExec(" + quote(c) + ", " + quote(cb) + ", " + quote(ctx) + ")");
  });
  e.addFunction("GetAdminPassword", [&h]() { return h.password; });
  e.addFunction("SetAdminPassword", [&h, record](const std::string& p) { record("SetAdminPassword"); h.password = p; });
  e.addFunction("GetClientVersion", []() { return std::string("5.1.4"); });
  e.addFunction("isMR3040", []() { return false; });

  e.addFunction("SetSelection", &wxChoice::SetSelection);
  e.addFunction("GetSelection", &wxChoice::GetSelection);
  e.addFunction("SetSelection", &wxBookCtrlBase::SetSelection);
  e.addFunction("IsChecked", &wxCheckBoxBase::IsChecked);
  e.addFunction("SetValue", &wxCheckBox::SetValue);
  e.addFunction("Enable", &wxWindowBase::Enable);
  e.addFunction("Close", &wxWindowBase::Close);
  e.addFunction("Clear", &wxComboBox::Clear);
  e.addFunction("SetValue", &wxComboBox::SetValue);
  e.addFunction("GetValue", &wxComboBox::GetValue);
  e.addFunction("SetValue", &wxRadioButton::SetValue);
  e.addFunction("GetValue", &wxRadioButton::GetValue);
  e.addFunction("GetValue", &wxTextCtrl::GetValue);
  e.addFunction("SetValue", &wxTextCtrlBase::SetValue);
}

}  // namespace fakewx
