#pragma once
// What the client asks of the operating system's version.
#include <string>

namespace tw::platform {

class OsInfo {
 public:
  virtual ~OsInfo() = default;
  // The modern console route; always true here.
  virtual bool isNt10OrLater() const = 0;
  // The USB3 virtual host controller, unless TWUI_HCD_MODE=usb2.
  virtual bool usb3Mode() const = 0;
  // A 32-bit build running on a 64-bit system.
  virtual bool is64BitOs() const = 0;
  virtual std::string osDescription() const = 0;
};

class RealOsInfo : public OsInfo {
 public:
  bool isNt10OrLater() const override { return true; }
  bool usb3Mode() const override;
  bool is64BitOs() const override;
  // uname() text; the client replaces it with the toolkit's description.
  std::string osDescription() const override;
};

class FakeOsInfo : public OsInfo {
 public:
  bool nt10 = true;
  bool usb3 = true;
  bool os64 = true;
  std::string description = "Fake OS 1.0";
  bool isNt10OrLater() const override { return nt10; }
  bool usb3Mode() const override { return usb3; }
  bool is64BitOs() const override { return os64; }
  std::string osDescription() const override { return description; }
};

}  // namespace tw::platform
