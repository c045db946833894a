#pragma once
// The bus values that never cross the pipe (the pipe's own are in payloads.h,
// the device and connection records in device_event.h and connection_event.h).
// All are plain values copied into the event; owned byte buffers are vectors,
// so every copy owns its bytes. Only four carry pointers or handles:
// LookupStateChangePayload and SkyreachRendezvousConnectionAvailablePayload
// hand an object over (see hand_over.h); IPCRequestPayload and
// GetPasswordPayload point at the waiting thread's wait objects.
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

#include "common/hand_over.h"
#include "common/request_wait.h"

namespace tw {

class Transport;
class LookupService;

// Message-box styles the client uses.
constexpr int32_t kMessageBoxError = 516;  // OK button, error icon
constexpr int32_t kMessageBoxInfo = 2052;  // OK button, information icon

class MessageBoxEvent : public wxObject {
 public:
  wxString text;
  int32_t style = 0;

  MessageBoxEvent() = default;
  MessageBoxEvent(const wxString& text_, int32_t style_) : text(text_), style(style_) {}
};

class BindAckEvent : public wxObject {
 public:
  uint32_t address = 0;
  uint16_t connectionId = 0;
  int32_t result = 0;
};

class UnbindAckEvent : public wxObject {
 public:
  uint32_t address = 0;
  uint16_t connectionId = 0;
  int32_t result = 0;
};

class RequestDevicePasswordPayload : public wxObject {
 public:
  uint32_t address = 0;
  uint16_t connectionId = 0;
  bool askUserName = false;
};

class ServerConfigChangedEvent : public wxObject {
 public:
  uint16_t connectionId = 0;
  wxString serverName;
  wxString serverSerial;
  bool skyReachAvailable = false;
  bool skyReachEnabled = false;
  std::array<uint8_t, 16> skyReachId{};
  std::array<uint8_t, 4> skyReachPin{};

  ServerConfigChangedEvent() = default;
  ServerConfigChangedEvent(uint16_t connectionId_, const wxString& serverName_,
                           const wxString& serverSerial_, bool skyReachAvailable_,
                           bool skyReachEnabled_, const std::array<uint8_t, 16>& skyReachId_,
                           const std::array<uint8_t, 4>& skyReachPin_)
      : connectionId(connectionId_),
        serverName(serverName_),
        serverSerial(serverSerial_),
        skyReachAvailable(skyReachAvailable_),
        skyReachEnabled(skyReachEnabled_),
        skyReachId(skyReachId_),
        skyReachPin(skyReachPin_) {}
};

class ListReverseClientsAckPayload : public wxObject {
 public:
  wxString serverSerial;
  wxString list;

  ListReverseClientsAckPayload() = default;
  ListReverseClientsAckPayload(const wxString& serverSerial_, const wxString& list_)
      : serverSerial(serverSerial_), list(list_) {}
};

class StartServerAdminPayload : public wxObject {
 public:
  std::vector<uint8_t> data;
  int32_t connectionId = 0;
  wxString serverName;

  int32_t size() const { return static_cast<int32_t>(data.size()); }
};

class RemoteExecResponse : public wxObject {
 public:
  std::vector<uint8_t> data;

  uint32_t size() const { return static_cast<uint32_t>(data.size()); }
};

class PortPowerControlPayload : public wxObject {
 public:
  uint32_t address = 0;
  uint16_t connectionId = 0;
  uint8_t powerOn = 0;  // 1 on, 0 off
};

class EncryptedRequest : public wxObject {
 public:
  std::vector<uint8_t> data;  // enciphered; the client only carries it
  uint32_t connectionId = 0;

  uint32_t size() const { return static_cast<uint32_t>(data.size()); }
};

// The event integer of an administration request (BUS_ADMIN_REQUEST,
// BUS_ADMIN_PASSWORD_REQUEST) once delivered (busDeliver): what its
// connection did with it. Not taken: no such connection.
enum AdminRequestAnswer : int { kAdminRequestNotTaken = 0, kAdminRequestQueued = 1, kAdminRequestNoRoom = 2 };

class RenameServerByHostnamePortEvent : public wxObject {
 public:
  wxString host;
  int32_t port = 0;
  wxString serverName;
};

class ClearAutoUsePayload : public wxObject {
 public:
  wxString selector;  // "*" clears every auto-use setting
};

class SetDebugLevelPayload : public wxObject {
 public:
  uint8_t level = 0;  // 1 debug logging on, 0 off
  wxString name;
};

class AppExitRequestPayload : public wxObject {
 public:
  bool confirm = false;  // ask first while devices are in use
};

class LookupStateControlEvent : public wxObject {
 public:
  enum Action : int32_t { kStart = 0, kStop = 1, kRefresh = 2 };
  wxString serviceName;  // empty: every lookup service
  int32_t action = 0;
};

class LookupStateChangePayload : public wxObject {
 public:
  // The found server's new transport: the connection manager take()s it; an
  // event that nobody handled deletes it.
  HandOver<Transport> transport;
  LookupService* lookupService = nullptr;  // not owned; outlives the event
  wxString serverName;
};

class IPCRequestPayload : public wxObject {
 public:
  SyncClass* sync = nullptr;  // the pipe thread's; alive until done is set
  wxString request;

  // Main thread: hands the reply to the waiting pipe thread.
  void reply(const wxString& text) const;
};

class GetPasswordPayload : public wxObject {
 public:
  wxString prompt;
  std::mutex* mutex = nullptr;
  std::condition_variable* condition = nullptr;
  bool* done = nullptr;
  wxString* answer = nullptr;

  GetPasswordPayload() = default;
  GetPasswordPayload(const wxString& prompt_, RequestWait<wxString>& wait)
      : prompt(prompt_),
        mutex(&wait.mutex),
        condition(&wait.condition),
        done(&wait.done),
        answer(&wait.answer) {}

  // Main thread: OK with the entered text.
  void reply(const wxString& text) const;
  // Main thread: cancelled; the answer stays as it was.
  void cancel() const;
};

class SkyreachRendezvousConnectionAvailablePayload : public wxObject {
 public:
  SocketHandOver socket;  // UDP socket; the new transport take()s it
  sockaddr_storage peerAddress{};
  sockaddr_storage secondPeerAddress{};  // the socket's local address
  std::array<uint8_t, 16> rendezvousId{};
  std::array<uint8_t, 32> keyA{};  // server key
  std::array<uint8_t, 32> keyB{};  // peer key
  wxString serverName;
  int32_t mode = 0;
};

class LogItemEvent : public wxObject {
 public:
  uint32_t level = 0;  // wxLogLevel
  wxString message;
  wxLogRecordInfo info;

  LogItemEvent() = default;
  LogItemEvent(uint32_t level_, const wxString& message_, const wxLogRecordInfo& info_)
      : level(level_), message(message_), info(info_) {}
};

}  // namespace tw
