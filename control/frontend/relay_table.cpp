/*
 * Forwards bus events to the service as pipe requests, driven by one constant table that pairs
 * each event id with a form of request. bind() subscribes a single handler to the ids of the
 * table. That handler looks up the event's row and then sends a fixed word, sends the payload as
 * XML after "EVT,", asks for a list and posts the answer back on the bus, or calls a local
 * callback. unbind() walks the same table, and the destructor calls it.
 */
#include "control/frontend/relay_table.h"

#include <wx/log.h>

#include "common/bus_values.h"
#include "common/payloads.h"

namespace tw {

namespace {

// Upcasts the typed payload, so that rows with different payload types share one function pointer
// type. A null result is what onEvent logs as a mismatch.
template <class T>
const SerializablePayload* payloadOf(const BusEvent& evt) {
  return evt.payloadPtr<T>();
}

// The type info serves the mismatch log alone; the check itself lies in payloadOf<T>.
template <class T>
constexpr RelayTable::Row evt(int id) {
  return {id, RelayTable::Kind::Evt, nullptr, &typeid(T), &payloadOf<T>};
}

constexpr RelayTable::Row word(int id, const char* text) {
  return {id, RelayTable::Kind::Word, text, nullptr, nullptr};
}

constexpr RelayTable::Row special(int id, RelayTable::Kind kind) { return {id, kind, nullptr, nullptr, nullptr}; }

}  // namespace

// The bound must equal the number of rows: a missing row would be zero-filled, an Evt row with id
// 0 and a null payload function.
const RelayTable::Row RelayTable::kRows[27] = {
    evt<QualifiedAddressPayload>(BUS_PERFORM_STOP_USING_DEVICE),
    evt<RenameServerPayload>(BUS_RENAME_SERVER),
    evt<HostPortPayload>(BUS_MANUAL_HUB_ADD),
    evt<HostPortPayload>(BUS_MANUAL_HUB_REMOVE),
    evt<StringPayload>(BUS_RENDEZVOUS_HUB_ADD),
    evt<StringPayload>(BUS_RENDEZVOUS_HUB_REMOVE),
    evt<SetDeviceNicknamePayload>(BUS_SET_DEVICE_NICKNAME),
    special(BUS_APP_EXIT_REQUEST, Kind::Exit),
    word(BUS_TOGGLE_AUTOFIND, "AUTOFIND"),
    word(BUS_TOGGLE_AUTO_USE_ALL, "AUTO USE ALL"),
    evt<ToggleAutoUsePayload>(BUS_TOGGLE_AUTO_USE_HUB),
    evt<ToggleAutoUsePayload>(BUS_TOGGLE_AUTO_USE_DEVICE_PORT),
    evt<ToggleAutoUsePayload>(BUS_TOGGLE_AUTO_USE_DEVICE),
    evt<ToggleAutoUsePayload>(BUS_TOGGLE_AUTO_USE_PORT),
    evt<QualifiedAddressPayload>(BUS_USE_DEVICE),
    evt<QualifiedAddressPayload>(BUS_STOP_USING_DEVICE),
    word(BUS_TOGGLE_REVERSE_LOOKUP, "REVERSE"),
    word(BUS_TOGGLE_SSL_REVERSE_LOOKUP, "SSLREVERSE"),
    evt<StringPayload>(BUS_TRACE_COMMAND),
    evt<IgnoreDevicePayload>(BUS_IGNORE_DEVICE_REQUEST),
    evt<ReversePayload>(BUS_ADD_REVERSE_CLIENT),
    evt<ReversePayload>(BUS_REMOVE_REVERSE_CLIENT),
    special(BUS_LIST_REVERSE_CLIENTS, Kind::ListReverse),
    evt<AddressConnIdStringPayload>(BUS_DEVICE_PASSWORD),
    evt<AddressConnIdStringPayload>(BUS_PRESAVED_PASSWORD),
    evt<AddressConnIdStringPayload>(BUS_CUSTOM_EVENT),
    special(BUS_INSTALL_SERVICE_REQUEST, Kind::Install),
};

RelayTable::RelayTable(PipeSend send, std::function<void()> onExit, std::function<void()> onInstall)
    : send_(std::move(send)), onExit_(std::move(onExit)), onInstall_(std::move(onInstall)) {}

RelayTable::~RelayTable() { unbind(); }

void RelayTable::bind() {
  if (bound_) return;
  for (const Row& row : kRows) busBind(row.id, this, &RelayTable::onEvent);
  bound_ = true;
}

void RelayTable::unbind() {
  if (!bound_) return;
  for (const Row& row : kRows) busUnbind(row.id, this, &RelayTable::onEvent);
  bound_ = false;
}

// Outcomes are dropped: a service that is gone fails the next poll, which
// ends the front-end within a second.
void RelayTable::onEvent(BusEvent& evt) {
  const Row* row = nullptr;
  // The scan does not stop at a hit, so of two rows with the same id the later one would decide.
  for (const Row& r : kRows)
    if (r.id == evt.GetId()) row = &r;
  if (!row) return;
  std::string reply, error;
  switch (row->kind) {
    case Kind::Exit:
      if (onExit_) onExit_();
      return;
    case Kind::Install:
      if (onInstall_) onInstall_();
      return;
    case Kind::Word:
      send_(row->word, reply, error);
      return;
    case Kind::Evt: {
      const SerializablePayload* p = row->payload(evt);
      if (!p) {
        logPayloadMismatch(evt, *row->payloadType);
        return;
      }
      // cmdEvt on the other side takes the bus id from the root's eventId attribute and the
      // payload type from the root's name, so no further field is needed.
      send_(std::string(("EVT," + p->serialize(evt.GetId())).utf8_str()), reply, error);
      return;
    }
    case Kind::ListReverse: {
      const StringPayload* p = evt.payloadPtr<StringPayload>();
      if (!p) {
        logPayloadMismatch(evt, typeid(StringPayload));
        return;
      }
      // The serial that was asked for is posted with the reply, so a receiver can tell which
      // server the list belongs to. After a failed send nothing is posted.
      if (send_(std::string(("LIST REVERSE," + p->string).utf8_str()), reply, error))
        busPost(BUS_REVERSE_CLIENTS_LIST,
                ListReverseClientsAckPayload(p->string, wxString::FromUTF8(reply.c_str())));
      return;
    }
  }
}

}  // namespace tw
