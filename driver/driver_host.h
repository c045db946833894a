#pragma once
// What the driver bridge needs of the application and of the server links.
// LocalApplication provides it; tests give fakes.
#include <cstdint>
#include <functional>

#include <wx/string.h>

#include "driver/driver_message.h"

namespace tw {

// A server connection as the bridge sees it, valid only inside withConnection.
class DriverPeer {
 public:
  virtual ~DriverPeer() = default;
  virtual uint8_t serverMajor() const = 0;
  virtual uint8_t serverMinor() const = 0;
  virtual uint8_t serverRevision() const = 0;
  // Queues the message for the server; takes it over.
  virtual void send(MsgPtr msg) = 0;
};

class DriverHost {
 public:
  virtual ~DriverHost() = default;
  // Option -m and BUS_SET_TRACE_MESSAGES; read from the I/O threads.
  virtual bool traceMessages() const = 0;
  virtual bool usb3Mode() const = 0;
  virtual bool configReadBool(const wxString& key, bool def) = 0;
  virtual bool configWriteBool(const wxString& key, bool value) = 0;
  // Runs fn with the connection of that id, kept alive until fn returns;
  // false when there is no such connection.
  virtual bool withConnection(uint16_t connectionId,
                              const std::function<void(DriverPeer&)>& fn) = 0;
};

// Installing the controller's drivers and running its enumerator.
class DriverInstaller {
 public:
  virtual ~DriverInstaller() = default;
  virtual bool installOrUpgradeDrivers(bool upgrade) = 0;
  virtual void runEnumerator() = 0;
};

// Until the driver packages can be installed here: installing says so and fails.
class UnavailableDriverInstaller : public DriverInstaller {
 public:
  bool installOrUpgradeDrivers(bool upgrade) override;
  void runEnumerator() override {}
};

}  // namespace tw
