#pragma once
// The seams between the farbridge core and its surroundings: the dialog, the
// clock, the machine, the web service and the status server's socket.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace farbridge {

// The settings controls of the detail view, as the user left them. The IP
// text is what the address field reads ("0.0.0.0" when it is empty).
struct DeviceSettings {
  int protocol = 0;
  std::string nicIp;
  int comIndex = 0, baudIndex = 0, dataBitsIndex = 0, parityIndex = 0, stopBitsIndex = 0;
};

// Which of the address and serial controls a protocol shows, and the label of both.
struct ProtocolControls {
  std::string label;  // label 1015
  bool labelShown = true;
  bool ipShown = true;
  bool serialShown = false;
};

// Everything the detail view shows for one device (or for none).
struct DeviceDetails {
  std::string name, uuid, log, description, server;
  DeviceSettings settings;
  bool settingsEnabled = true;  // the seven settings controls
  std::string startLabel;       // button 1004
  ProtocolControls controls;
  bool fillSerial = false;      // select settings' serial indexes in the serial lists
  bool fillServer = false;
};

// What the core needs of the main dialog. Called on the main thread only,
// except post(), which any thread may call.
class CuiView {
 public:
  virtual ~CuiView() = default;
  virtual void messageBox(const std::string& text, const std::string& title) = 0;
  // Rebuilds the device list and selects `selected` (none when < 0).
  virtual void setEntries(const std::vector<std::string>& entries, int selected) = 0;
  // Rewrites one entry in place and selects `selected` again.
  virtual void setEntry(int index, const std::string& text, int selected) = 0;
  virtual void setDescription(const std::string& text) = 0;
  virtual void setLog(const std::string& text) = 0;
  virtual void setServer(const std::string& regionName) = 0;
  virtual void showDetails(const DeviceDetails& details) = 0;
  // Shows the controls of a protocol; with serial, also selects those serial indexes.
  virtual void showProtocolControls(const ProtocolControls& controls, const DeviceSettings* serial) = 0;
  virtual DeviceSettings readSettings() = 0;
  // The device list's selection; -1 when none.
  virtual int listSelection() = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Starts or stops the one-second timer that calls CuiCore::OnTimer.
  virtual void setNodeTimer(bool on) = 0;
  // Queues fn to run on the main thread; never blocks and never runs fn inline.
  virtual void post(std::function<void()> fn) = 0;
};

class CuiDialogs {
 public:
  virtual ~CuiDialogs() = default;
  // The agreement dialog; true only when the user agreed.
  virtual bool showPolicy() = 0;
  struct Params {
    std::string appId, appKey, appSecret, localCom;
  };
  // Each returns true on OK and then fills its outputs.
  virtual bool showParam(Params& params) = 0;
  virtual bool showRename(const std::string& deviceName, std::string& newName, std::string& newDesc) = 0;
  virtual bool showReboot(const std::string& deviceName) = 0;
  virtual bool showResetSrvr(const std::string& deviceName, const std::string& currentRegion,
                             std::string& chosenRegion) = 0;
  virtual bool askYesNo(const std::string& text, const std::string& title) = 0;
  // Shows the device menu at a screen point; the chosen command id, 0 for none.
  virtual int popupMenu(int x, int y) = 0;
};

inline constexpr int ID_MENU_RENAME = 4098;
inline constexpr int ID_MENU_REBOOT = 4099;
inline constexpr int ID_MENU_CHANGE_SERVER = 4100;

// The checks of the OK buttons: the message to show, empty when all pass.
std::string CheckParamFields(const CuiDialogs::Params& params);
std::string CheckRenameFields(const std::string& newName, const std::string& newDesc);
// The controls each protocol shows; a negative protocol stands for no device.
ProtocolControls ControlsForProtocol(int protocol);

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds of the process's life plus 60.
  virtual uint32_t NowSeconds() = 0;
};

class SteadyClock final : public Clock {
 public:
  uint32_t NowSeconds() override;
};

class MachineId {
 public:
  virtual ~MachineId() = default;
  // 32 upper-case hexadecimal characters.
  virtual std::string Get() = 0;
};

// The processor identification: EDX and EAX of leaf 0, EDX and ECX of leaf 1.
class CpuidMachineId final : public MachineId {
 public:
  std::string Get() override;
};

class GuidSource {
 public:
  virtual ~GuidSource() = default;
  // A new GUID as 32 upper-case hexadecimal characters.
  virtual std::string NewGuidText() = 0;
};

// Random version-4 GUIDs from getrandom().
class RandomGuidSource final : public GuidSource {
 public:
  std::string NewGuidText() override;
};

// One signed GET to the web service.
struct HttpsReply {
  bool completed = false;  // a whole response arrived within the size cap
  long status = 0;         // HTTP status of the last response
  std::string body;        // up to its first zero byte
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  virtual HttpsReply Get(const std::string& host, uint16_t port, const std::string& pathAndQuery) = 0;
};

// One TCP connection to the status server.
class LinkSocket {
 public:
  virtual ~LinkSocket() = default;
  enum class Wait { Ready, Timeout, Error };
  virtual Wait waitReadable(int ms) = 0;
  virtual Wait waitWritable(int ms) = 0;
  // Bytes moved, 0 at end of stream (recv), -1 on error.
  virtual ssize_t send(const void* data, size_t len) = 0;
  virtual ssize_t recv(void* data, size_t len) = 0;
};

class LinkSocketFactory {
 public:
  virtual ~LinkSocketFactory() = default;
  // Resolves host to its first IPv4 address and connects; nullptr on any
  // failure, or as soon as stop is set.
  virtual std::unique_ptr<LinkSocket> connect(const std::string& host, uint16_t port,
                                              const std::atomic<bool>& stop) = 0;
};

// True for names under ".invalid", which never resolve and are never looked up.
bool IsInvalidHost(const std::string& host);

}  // namespace farbridge
