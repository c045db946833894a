#pragma once
// The application bus: every component talks to the others by posting bus
// events on the application object; handlers run on the main thread.
//
// Posting, from any thread (returns at once; the event takes a copy):
//   busPost(BUS_USE_DEVICE, QualifiedAddressPayload{...});  // with a value
//   busPost(BUS_SHOW_ABOUT);                                 // nothing attached
//   busPostInt(BUS_CLOSE_CONNECTION, connectionId);          // event integer
//   busPostText(BUS_SET_TREE_ROOT_LABEL, text);              // event text
//   busPostIntText(BUS_IGNORED_DEVICES_LIST, connId, text);  // both
//
// Binding, on the main thread only, and always unbinding before the object dies:
//   busBind(BUS_USE_DEVICE, this, &LocalApplication::onUseDevice);
//   busUnbind(BUS_USE_DEVICE, this, &LocalApplication::onUseDevice);
// Handlers bound to one id run newest first. Before each call the pass-on mark
// is cleared; a handler that does not call passOn(evt) ends the delivery.
//
// Binding for the life of one object (a dialog waiting for an answer):
//   ScopedBusBinding answers_{BUS_REVERSE_CLIENTS_LIST, [this](BusEvent& e) { onList(e); }};
//   ... answers_.release();   // on every way the dialog ends; the destructor
//                             // releases too, so the object can never outlive it
//
// Reading, inside a handler:
//   void LocalApplication::onUseDevice(BusEvent& evt) {
//     auto p = requirePayload<QualifiedAddressPayload>(evt);
//     if (!p) return;   // wrong or missing payload: logged and passed on
//     ...
//   }
// payloadAs<T>(evt) gives a copy of the payload when it is exactly a T, and
// nothing otherwise; a forged pipe event can carry any class, so never assume.
// evt.GetInt() and evt.GetString() are the event integer and event text.
//
// Request-and-wait (a worker needs the main thread's answer): see
// common/request_wait.h.
#include <any>
#include <functional>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/string.h>

#include "common/bus_ids.h"

namespace tw {

// One event class for every bus id: the id is the bus id; besides the event
// integer and text it holds at most one payload, by value.
class BusEvent : public wxThreadEvent {
 public:
  explicit BusEvent(int id = 0);
  BusEvent(const BusEvent& other) = default;

  wxEvent* Clone() const override { return new BusEvent(*this); }

  template <class T>
  void setPayload(T value) {
    static_assert(std::is_class_v<T>, "attach a value class; use busPostInt for numbers");
    payload_ = std::move(value);
  }
  bool hasPayload() const { return payload_.has_value(); }
  // typeid(void) when there is none.
  const std::type_info& payloadType() const { return payload_.type(); }
  // The payload when it is exactly a T, else nullptr. Valid while the event lives.
  template <class T>
  const T* payloadPtr() const {
    return std::any_cast<T>(&payload_);
  }

 private:
  std::any payload_;
};

wxDECLARE_EVENT(TW_EVT_BUS, BusEvent);

// Hands a ready event to the application object's queue, which takes it over.
// Without an application object the event is logged and freed.
void busQueue(BusEvent* evt);

void busPost(int id);

template <class T>
void busPost(int id, T payload) {
  auto* evt = new BusEvent(id);
  evt->setPayload(std::move(payload));
  busQueue(evt);
}

void busPostInt(int id, int value);
void busPostText(int id, const wxString& text);
void busPostIntText(int id, int value, const wxString& text);

// Delivers the event at once to the handlers a posted one reaches, on the
// main thread, for a caller that reads their answer from the event (its
// integer) afterwards. Without an application object nothing happens.
void busDeliver(BusEvent& evt);

// Reports a bind on a missing application object (false) instead of crashing.
bool busHasApp(const char* what);

template <class C>
void busBind(int id, C* object, void (C::*method)(BusEvent&)) {
  if (!busHasApp("bind")) return;
  wxAppConsole::GetInstance()->Bind(TW_EVT_BUS, method, object, id);
}

template <class C>
bool busUnbind(int id, C* object, void (C::*method)(BusEvent&)) {
  if (!wxAppConsole::GetInstance()) return false;
  return wxAppConsole::GetInstance()->Unbind(TW_EVT_BUS, method, object, id);
}

// One handler bound to one id on the application object from construction
// until release() or destruction, whichever comes first. Not copyable: the
// binding refers to this object. The handler decides itself whether to pass
// the event on.
class ScopedBusBinding {
 public:
  using Handler = std::function<void(BusEvent&)>;
  ScopedBusBinding() = default;
  ScopedBusBinding(int id, Handler handler) { bind(id, std::move(handler)); }
  ScopedBusBinding(const ScopedBusBinding&) = delete;
  ScopedBusBinding& operator=(const ScopedBusBinding&) = delete;
  ~ScopedBusBinding() { release(); }

  // Binds (releasing an earlier binding first). Main thread only.
  void bind(int id, Handler handler);
  void release();
  bool bound() const { return app_ != nullptr; }

 private:
  void onEvent(BusEvent& evt);
  int id_ = 0;
  Handler handler_;
  // The application object it was bound on: tests swap application objects,
  // and an unbind must reach the one that holds the binding.
  wxAppConsole* app_ = nullptr;
};

// Delivery goes on to the next (earlier bound) handler of this id.
inline void passOn(wxEvent& evt) { evt.Skip(); }

template <class T>
std::optional<T> payloadAs(const BusEvent& evt) {
  if (const T* p = evt.payloadPtr<T>()) return *p;
  return std::nullopt;
}

// Logs the one error line for a missing or mismatched payload.
void logPayloadMismatch(const BusEvent& evt, const std::type_info& wanted);

// payloadAs, for handlers: a missing or mismatched payload logs one error line
// and passes the event on, so the caller simply returns.
template <class T>
std::optional<T> requirePayload(BusEvent& evt) {
  std::optional<T> p = payloadAs<T>(evt);
  if (!p) {
    logPayloadMismatch(evt, typeid(T));
    passOn(evt);
  }
  return p;
}

}  // namespace tw
