#pragma once
// The program state of farbridge and the operations on it, without windows.
// The dialog is a thin view over this class (CuiView, CuiDialogs).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "farbridge/core/interfaces.h"
#include "farbridge/core/regions.h"
#include "platform/procctl.h"

namespace farbridge {

inline constexpr int MAX_PT_DEVICES = 512;
enum Protocol { PROTO_NET = 0, PROTO_SERIAL = 1, PROTO_USB = 2 };

inline constexpr uint16_t kDefaultRelayPort = 7077;
inline constexpr uint16_t kDefaultPingPort = 7078;
inline constexpr uint16_t kDefaultWebPort = 443;
inline constexpr char kDefaultRelayHost[] = "relay.farbridge.invalid";
inline constexpr char kDefaultWebHost[] = "api.farbridge.invalid";
inline constexpr char kDefaultNodeName[] = "MeshlaneNode.exe";
inline constexpr char kDefaultClientName[] = "twui";
// Largest web reply kept; a larger one counts as no reply.
inline constexpr size_t kMaxReplyBytes = 4u << 20;

struct PtDevice {
  std::string name;
  std::string desc;
  std::string uuid;
  std::string srvr;
  bool running = false;
  int protocol = PROTO_NET;
  std::string lastLog;
  int comIndex = 0;
  int baudIndex = 0;
  int stopBitsIndex = 0;
  int dataBitsIndex = 0;
  int parityIndex = 0;
  std::string nicIp;
  int missCount = 0;
  uint32_t lastQuery = 0;
  std::array<uint8_t, 16> peerId{};
  std::string lanIp;
};

// What the status link needs of the account, copied whole at each connect.
struct LinkAccount {
  std::string appId;
  std::string user;
  std::string token;
  std::array<uint8_t, 16> digest{};
  std::string host;
  uint16_t port = 0;
};

// Sends and redraws that a pass over the table asks for; carried out after
// listLock is released.
struct StatusWork {
  std::vector<std::array<uint8_t, 16>> queries;
  std::vector<std::pair<int, std::string>> redraws;  // index and uuid
};

// One pass of the status queries over the table.
void PollDeviceStatus(PtDevice* devices, int count, uint32_t now, StatusWork& work);
// Applies one status report to every device with that peer id.
void OnDeviceStatusReport(PtDevice* devices, int count, const std::array<uint8_t, 16>& peerId,
                          const std::string& lanIp, StatusWork& work);

// The node status tail: nullopt when nothing changed, else the new text.
std::optional<std::string> ReadStatusTail(const std::string& path, uint32_t& lastSize);

// The client program's path: beside our executable, else on PATH, else the
// name itself. FARBRIDGE_CLIENT_PROGRAM (a path or a name) replaces the name.
struct ClientProgram {
  std::string path;  // what is started
  std::string name;  // argv[0] and the name it is killed by
};
ClientProgram ResolveClientProgram(const std::string& defaultName);

// The agreement text: at most its first 4095 bytes, a character cut at the end
// dropped and invalid bytes shown as U+FFFD. Empty when the file cannot be opened.
std::string ReadAgreementText(const std::string& path);
inline constexpr char kAgreementFile[] = "./用户许可协议.txt";

struct CuiDeps {
  CuiView* view = nullptr;
  CuiDialogs* dialogs = nullptr;
  Clock* clock = nullptr;
  MachineId* machine = nullptr;
  GuidSource* guids = nullptr;
  HttpsClient* https = nullptr;
  tw::platform::ProcessControl* processes = nullptr;
  LinkSocketFactory* sockets = nullptr;
  std::string nodeName = kDefaultNodeName;
  ClientProgram client{kDefaultClientName, kDefaultClientName};
};

class CuiCore {
 public:
  enum class StartResult { GoOn, Exit0 };

  explicit CuiCore(const CuiDeps& deps);
  ~CuiCore();
  CuiCore(const CuiCore&) = delete;
  CuiCore& operator=(const CuiCore&) = delete;

  // The window-free start-up: file checks, agreement gate, salt, device list,
  // parameters, credentials and the status link.
  StartResult StartUp();

  // Parameter files.
  int SaveUserParam();
  int LoadUserParam();
  void SaveDevicesRunParam();
  void LoadDevicesRunParam();

  // Device list file.
  int LoadDevices();
  int SaveDevices();

  // Web service.
  void PrepareLoginCredentials();
  void SyncDeviceList();
  void RebootDevice(int i);
  void SetDeviceInfo(int i, const std::string& name, const std::string& desc);
  void SetDeviceServer(int i, const std::string& host);

  // Node.
  int WriteNodeConfig(const std::string& path);
  int StartNode();
  int StopNode();
  void OnTimer();
  // Kills the first process of ours with that program file name.
  bool KillProcessByName(const std::string& name) { return deps_.processes->killProcessByName(name); }

  // List drawing (main thread).
  void FillDeviceList();
  void UpdateDeviceListItem(int i);
  void ShowDeviceDetails(int i);
  std::string EntryText(int i) const;
  std::string DescriptionText(int i) const;

  // Handlers of the main dialog (main thread).
  void OnBnClickedStartStop();
  void OnCbnSelchangeProtocol();
  void OnLbnSelchangeDevList();
  void OnBnClickedParamSettings();
  void OnBnClickedSyncDevices() { SyncDeviceList(); }
  // The right button came up over the list at screen point x, y.
  void OnDevListRButtonUp(int x, int y);
  void OnMenuRename(int i);
  void OnMenuReboot(int i);
  void OnMenuChangeServer(int i);
  // The close sequence; false when the user chose to keep running. With
  // ask false (a signal at logout) nothing is asked.
  bool OnClose(bool ask = true);
  DeviceDetails DetailsOf(int i) const;

  // Status link.
  void StartStatusLink();
  void StopStatusLink();
  bool StatusLinkEnded() const { return linkEnded_; }
  // A redraw asked for by the status link: dropped unless entry i still holds uuid.
  void RedrawFromLink(int i, const std::string& uuid);
  // Publishes the account and credentials to the status link; call after a change.
  void PublishLinkAccount();
  // The status link's waits between connection tries and for the server's
  // frames. Stop cuts either short, so tests can stretch them to tell a wait
  // that was cut from one that ran out. Set before StartStatusLink.
  struct LinkWaits {
    int retryMs = 1000;
    int readMs = 1000;
  };
  LinkWaits linkWaits;

  // Program state. The table and count are guarded by listLock.
  int selected = -1;
  std::atomic<int> count{0};
  int running = -1;
  uint32_t lastStatusSize = 0;
  std::string appId, appKey, appSecret, localCom;
  std::string relaySrvrAddr, pingSrvrAddr, webSrvrAddr;
  uint16_t relaySrvrPort = 0, pingSrvrPort = 0, webSrvrPort = 0;
  std::atomic<bool> reloginRequested{false};
  std::string salt;
  std::array<uint8_t, 16> loginDigest{};
  std::string loginUser;
  std::string loginToken;
  ClientProgram clientProgram;
  std::string nodeName;
  tw::platform::ProcessRecord nodeProcess, clientProcess;
  std::vector<PtDevice> devices;  // MAX_PT_DEVICES slots
  std::mutex listLock;
  RegionTable regions;

 private:
  std::string SignedPath(const char* format, const std::vector<std::string>& extra);
  HttpsReply Exchange(const std::string& path);
  bool ExchangeSucceeded(const std::string& path);
  bool CheckIndex(int i);
  void StopRunningDevice();
  void UndoFailedStart();
  void StatusLinkThreadRoutine();
  void RunWork(LinkSocket* sock, StatusWork& work);
  bool SendAll(LinkSocket& sock, const uint8_t* data, size_t len);
  void SleepSliced(int ms);

  CuiDeps deps_;
  std::mutex accountLock_;
  LinkAccount account_;
  std::atomic<bool> stopLink_{false};
  std::atomic<bool> linkEnded_{false};
  std::thread linkThread_;
};

}  // namespace farbridge
