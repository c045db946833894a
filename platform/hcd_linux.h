#pragma once
// The Linux side of the virtual host controller: the simulated controller
// daemon (tools/hcdsim) publishes its device-setup state as files in a state
// directory and serves one message per datagram on a SOCK_SEQPACKET socket.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hcd.h"

namespace tw::platform {

// $TWUI_HCD_DIR, else "twhcd" in the desktop runtime directory. Empty when
// no runtime directory can be had.
std::string hcdStateDir();

// Reads "<dir>/drivers" (lines "{class-guid}" for a device node and
// "{class-guid} MM/DD/YYYY,a.b.c.d" for each compatible driver of the first
// node) and "<dir>/interfaces" (lines "{class-guid} <device path>" per
// present interface). Missing files mean no devices.
class LinuxDeviceSetupApi : public DeviceSetupApi {
 public:
  explicit LinuxDeviceSetupApi(std::string dir);
  ErrorCode getClassDevs(const std::string& classGuid, bool presentOnly, DevInfoSet& set) override;
  ErrorCode firstDevice(DevInfoSet set) override;
  ErrorCode buildDriverList(DevInfoSet set) override;
  ErrorCode enumDriver(DevInfoSet set, uint32_t index, DriverInfo& info) override;
  ErrorCode firstInterface(DevInfoSet set, const std::string& classGuid) override;
  ErrorCode interfaceDetail(DevInfoSet set, char* buffer, size_t size, size_t& required) override;
  ErrorCode destroyList(DevInfoSet set) override;
  // From "<dir>/nodes" (one hardware id a line); removal asks the daemon on
  // "<dir>/ctl.sock", which answers whether a restart is needed.
  ErrorCode getAllPresentDevs(DevInfoSet& set) override;
  ErrorCode deviceHardwareIds(DevInfoSet set, uint32_t index, char* buffer, size_t size) override;
  ErrorCode removeDevice(DevInfoSet set, uint32_t index, bool& needsReboot) override;

 private:
  struct SetState {
    std::vector<std::string> nodes;
    std::string classGuid;
    bool hasDevice = false;
    bool driversBuilt = false;
    std::vector<DriverInfo> drivers;
    std::vector<std::string> interfacePaths;
    bool interfaceFound = false;
  };
  std::string dir_;
  std::mutex mutex_;
  std::map<DevInfoSet, SetState> sets_;
  DevInfoSet next_ = 1;
};

// Each request pends: the control call records it, the wait does the work
// with poll() and one send or receive of a whole datagram. cancelAll shuts
// the socket down, after which waits answer 995.
class LinuxDeviceIo : public DeviceIo {
 public:
  LinuxDeviceIo();
  ~LinuxDeviceIo() override;
  ErrorCode open(const std::string& path, DeviceHandle& handle) override;
  void close(DeviceHandle handle) override;
  ErrorCode createRequest(DeviceHandle handle, IoRequest& request) override;
  void closeRequest(DeviceHandle handle, IoRequest request) override;
  ErrorCode ioctl(DeviceHandle handle, IoRequest request, uint32_t code, const void* in,
                  uint32_t inLength, void* out, uint32_t outLength, uint32_t& bytes) override;
  ErrorCode wait(DeviceHandle handle, IoRequest request, uint32_t& bytes) override;
  void cancelAll(DeviceHandle handle) override;
  // One send of the datagram with MSG_DONTWAIT.
  bool writeNow(DeviceHandle handle, const void* in, uint32_t inLength) override;

 private:
  struct Device;
  struct Request {
    DeviceHandle handle = INVALID_DEVICE_HANDLE;
    bool pending = false;
    uint32_t code = 0;
    const void* in = nullptr;
    uint32_t inLength = 0;
    void* out = nullptr;
    uint32_t outLength = 0;
  };
  std::shared_ptr<Device> device(DeviceHandle handle);
  ErrorCode doSend(Device& dev, const Request& req, uint32_t& bytes);
  ErrorCode doReceive(Device& dev, const Request& req, uint32_t& bytes);

  std::mutex mutex_;
  std::map<DeviceHandle, std::shared_ptr<Device>> devices_;
  std::map<IoRequest, Request> requests_;
  DeviceHandle nextHandle_ = 1;
  IoRequest nextRequest_ = 1;
};

// Raises a socket's send and receive buffers as far as allowed (the FORCE
// variants first, which work for root). Returns the send buffer obtained.
int raiseSocketBuffers(int fd, int wanted);

}  // namespace tw::platform
