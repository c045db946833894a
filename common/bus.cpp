#include "common/bus.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <string>

#include <wx/log.h>

// wxAppConsole::GetInstance() rather than wxTheApp: the macro casts to the GUI
// application class, which wxBase-only code (and UBSan's type check) cannot see.

namespace tw {

wxDEFINE_EVENT(TW_EVT_BUS, BusEvent);

BusEvent::BusEvent(int id) : wxThreadEvent(TW_EVT_BUS, id) {}

bool busHasApp(const char* what) {
  if (wxAppConsole::GetInstance()) return true;
  wxLogError("need an object to queue event for (%s)", what);
  return false;
}

void busQueue(BusEvent* evt) {
  if (!wxAppConsole::GetInstance()) {
    wxLogError("need an object to queue event for");
    delete evt;
    return;
  }
  wxAppConsole::GetInstance()->QueueEvent(evt);
}

void busDeliver(BusEvent& evt) {
  if (!busHasApp("deliver")) return;
  wxAppConsole::GetInstance()->ProcessEvent(evt);
}

void busPost(int id) { busQueue(new BusEvent(id)); }

void busPostInt(int id, int value) {
  auto* evt = new BusEvent(id);
  evt->SetInt(value);
  busQueue(evt);
}

void busPostText(int id, const wxString& text) {
  auto* evt = new BusEvent(id);
  // A deep copy: the poster's string may change as soon as we return.
  evt->SetString(wxString(text.wc_str(), text.length()));
  busQueue(evt);
}

void busPostIntText(int id, int value, const wxString& text) {
  auto* evt = new BusEvent(id);
  evt->SetInt(value);
  evt->SetString(wxString(text.wc_str(), text.length()));
  busQueue(evt);
}

void ScopedBusBinding::bind(int id, Handler handler) {
  release();
  if (!busHasApp("scoped bind")) return;
  id_ = id;
  handler_ = std::move(handler);
  app_ = wxAppConsole::GetInstance();
  app_->Bind(TW_EVT_BUS, &ScopedBusBinding::onEvent, this, id_);
}

void ScopedBusBinding::release() {
  if (!app_) return;
  // An application object that is no longer the instance is being torn down
  // by its owner, with its bindings.
  if (wxAppConsole::GetInstance() == app_) app_->Unbind(TW_EVT_BUS, &ScopedBusBinding::onEvent, this, id_);
  app_ = nullptr;
}

void ScopedBusBinding::onEvent(BusEvent& evt) {
  // A copy: the handler may release this binding (the dialog ends).
  Handler handler = handler_;
  if (handler) handler(evt);
}

namespace {
std::string readableTypeName(const std::type_info& type) {
  if (type == typeid(void)) return "nothing";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && name ? name.get() : type.name();
  if (text.rfind("tw::", 0) == 0) text.erase(0, 4);
  return text;
}
}  // namespace

void logPayloadMismatch(const BusEvent& evt, const std::type_info& wanted) {
  wxLogError("%s (%d) carries %s instead of %s; event ignored", busIdName(evt.GetId()),
             evt.GetId(), readableTypeName(evt.payloadType()),
             readableTypeName(wanted));
}

}  // namespace tw
