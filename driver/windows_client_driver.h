#pragma once
// The driver bridge over the virtual host controller: start (driver check,
// install or upgrade, open, I/O threads, login) and stop, and the two device
// I/O threads. The controller is reached through the platform's device-setup
// and device-I/O interfaces.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "driver/client_driver.h"
#include "platform/hcd.h"

namespace tw {

constexpr const char* GUID_TW_USB3_HCD_INTERFACE = "{cd0ba15e-1596-4bc3-8327-e94ee9ea84f1}";
constexpr const char* GUID_TW_HCD_INTERFACE = "{b95a5388-4167-4423-b021-fb7d8c2c8fde}";
constexpr const char* GUID_TW_HUB_INTERFACE = "{4bfc3844-3f9c-4953-bb49-42e6ef852027}";
constexpr uint8_t kSupportedDriverProtocol = 2;
constexpr uint32_t kMaxDriverMessage = 0x900000 + 33;

// The text after the first "=" of the first line that begins with
// "DriverVer", blanks trimmed; empty when there is none.
std::string readInfDriverVer(const std::string& infText);
// A "month/day/year" date at 00:00 as a file time; none (with the error
// line) when it is not a valid calendar date.
std::optional<uint64_t> wxStringDateToFILETIME(const std::string& date);
// "a.b.c.d" as 16 bits each, the first part on top.
uint64_t parseDriverVersion(const std::string& version);

class WindowsClientDriver : public ClientDriver {
 public:
  struct Deps {
    platform::DeviceSetupApi* setup = nullptr;
    platform::DeviceIo* io = nullptr;
    DriverInstaller* installer = nullptr;
    // The embedded INF text of that name ("twusb3hc.inf", "twhcd.inf").
    std::function<std::string(const std::string& name)> infText;
    std::chrono::milliseconds loginTimeout{10000};
    std::chrono::milliseconds stopTimeout{5000};
    // The pause after an immediate resource shortage.
    std::chrono::milliseconds resourceRetryDelay{500};
  };

  WindowsClientDriver(DriverHost& host, bool serviceFlag, Deps deps);
  ~WindowsClientDriver() override;

  bool start() override;
  void stop() override;
  void setDebugLevel(BusEvent& evt) override;
  void sendDriverCommand(BusEvent& evt) override;

  // The platform hooks of the application's start.
  bool needsDriverPreload() const { return false; }
  bool preloadDriver() { return true; }
  wxString getDriverPreloadError() const { return wxString(); }

  platform::ErrorCode openHub();
  void stopThreads();

  // For tests: the receive buffer's current size, and whether each thread runs.
  bool readThreadRunning() const { return rxRunning_; }
  bool writeThreadRunning() const { return txRunning_; }

 private:
  enum class State { Created, Started, Stopped };
  bool startImpl();
  void rxThreadRoutine();
  void txThreadRoutine();
  bool processRxOverlapped(platform::IoRequest request, std::vector<uint8_t>& buffer,
                           uint8_t& handledType);
  bool processTxOverlapped(platform::IoRequest request, Entry& entry);
  bool tryWriteNow(Entry& entry) override;
  // Sleeps for the retry delay unless the threads are being torn down.
  void retryPause();
  void threadEnded(std::atomic<bool>& running);
  bool waitThreadEnd(const std::atomic<bool>& running, std::chrono::milliseconds timeout);
  void forceEnd();

  Deps deps_;
  State state_ = State::Created;
  platform::DeviceHandle handle_ = platform::INVALID_DEVICE_HANDLE;
  std::thread rxThread_, txThread_;
  std::atomic<bool> rxRunning_{false}, txRunning_{false};
  std::atomic<bool> tearingDown_{false};
  std::mutex threadsLock_;
  std::condition_variable threadsCondition_;
};

}  // namespace tw
