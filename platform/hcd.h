#pragma once
// The two Windows interfaces through which the driver bridge finds and talks
// to the virtual USB host controller: the device-setup queries (SetupAPI) and
// overlapped device I/O (DeviceIoControl). Both keep the Windows error numbers
// the bridge branches on, so the bridge's algorithms run unchanged on the
// in-process simulator (tests) and on the Linux socket layer (the binary).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace tw::platform {

// Device-I/O control codes of the virtual host controller.
constexpr uint32_t IOCTL_HCD_SEND = 0x2A0002;
constexpr uint32_t IOCTL_HCD_RECEIVE = 0x2A0006;

// A compatible driver of a device node: its date as a file time (100 ns units
// since 1601-01-01) and its four-part version, 16 bits each, first part on top.
struct DriverInfo {
  uint64_t driverDate = 0;
  uint64_t driverVersion = 0;
};

using DevInfoSet = uint64_t;
constexpr DevInfoSet INVALID_DEV_INFO_SET = 0;

class DeviceSetupApi {
 public:
  virtual ~DeviceSetupApi() = default;
  // The devices with an interface of the class (lower-case "{...}" text);
  // presentOnly keeps the present ones only.
  virtual ErrorCode getClassDevs(const std::string& classGuid, bool presentOnly,
                                 DevInfoSet& set) = 0;
  // The set's first device: 0, or 259 when the set is empty.
  virtual ErrorCode firstDevice(DevInfoSet set) = 0;
  // Builds the compatible-driver list of the first device.
  virtual ErrorCode buildDriverList(DevInfoSet set) = 0;
  // Driver `index` of that list; 259 past its end.
  virtual ErrorCode enumDriver(DevInfoSet set, uint32_t index, DriverInfo& info) = 0;
  // The set's first interface of the class: 0, or 259 when there is none.
  virtual ErrorCode firstInterface(DevInfoSet set, const std::string& classGuid) = 0;
  // Detail of that interface, in two phases: with too small a buffer (or none)
  // 122 and the size needed in `required`; then 0 and the device path,
  // zero-terminated, in `buffer`.
  virtual ErrorCode interfaceDetail(DevInfoSet set, char* buffer, size_t size,
                                    size_t& required) = 0;
  virtual ErrorCode destroyList(DevInfoSet set) = 0;

  // The present devices of all classes, walked by index (driver removal).
  virtual ErrorCode getAllPresentDevs(DevInfoSet& set) {
    set = INVALID_DEV_INFO_SET;
    return ERROR_NOT_SUPPORTED;
  }
  // The hardware-id multi-string of device `index` of that set: 0; 259 past
  // the last; 122 when it does not fit in `size` bytes.
  virtual ErrorCode deviceHardwareIds(DevInfoSet, uint32_t, char*, size_t) {
    return ERROR_NOT_SUPPORTED;
  }
  // Removes that device from all hardware profiles; needsReboot when the
  // removal completes only after a restart.
  virtual ErrorCode removeDevice(DevInfoSet, uint32_t, bool& needsReboot) {
    needsReboot = false;
    return ERROR_NOT_SUPPORTED;
  }
};

using DeviceHandle = int64_t;
constexpr DeviceHandle INVALID_DEVICE_HANDLE = -1;
using IoRequest = int64_t;

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // Opens the device path: 0, 2 when there is no such device, 5 when access
  // is refused, or another error.
  virtual ErrorCode open(const std::string& path, DeviceHandle& handle) = 0;
  virtual void close(DeviceHandle handle) = 0;
  // The per-request state (the overlapped record and its event).
  virtual ErrorCode createRequest(DeviceHandle handle, IoRequest& request) = 0;
  virtual void closeRequest(DeviceHandle handle, IoRequest request) = 0;
  // Issues one control request. 997: pending, finish it with wait(). 0: done
  // at once, `bytes` transferred. Anything else: failed at once. The buffers
  // stay the caller's and must live until the request is over.
  virtual ErrorCode ioctl(DeviceHandle handle, IoRequest request, uint32_t code,
                          const void* in, uint32_t inLength, void* out, uint32_t outLength,
                          uint32_t& bytes) = 0;
  // Waits for a pending request: 0 and the bytes transferred; 1784 with the
  // size needed in `bytes` (a receive buffer too small, nothing consumed);
  // 1450; 995 after cancelAll; or another error.
  virtual ErrorCode wait(DeviceHandle handle, IoRequest request, uint32_t& bytes) = 0;
  // Completes every pending request of the handle with 995; later requests
  // of the handle answer 995 too.
  virtual void cancelAll(DeviceHandle handle) = 0;
  // A send that never waits: true when the controller took the whole message
  // at once. False when it cannot take it now, or the send failed; nothing
  // was taken then, and the message goes the waiting way (ioctl and wait),
  // which reports any failure. A controller without such a send says false.
  virtual bool writeNow(DeviceHandle, const void*, uint32_t) { return false; }
};

// "%s (0x%08x)" of the platform's error text and the code.
std::string errorText(ErrorCode code);

// Calendar date at 00:00 as a file time (100 ns units since 1601-01-01, no
// time-zone shift). False for a date that is not a valid Gregorian date from
// 1601 to 30827.
bool dateToFileTime(unsigned year, unsigned month, unsigned day, uint64_t& fileTime);

// "MM/DD/YYYY,a.b.c.d" (a DriverVer value) into a driver record; false when
// the date or the version is not valid.
bool parseDriverVer(const std::string& text, DriverInfo& info);

}  // namespace tw::platform
