#pragma once
#include <cstdint>
#include <string>

namespace hcdsim {

struct Options {
  std::string dir;
  bool usb3 = true;
  int protocol = 2;
  bool loginAck = true;
  bool stopAck = true;
  // "carried" (the mode's own DriverVer), "none" (no device node), "empty"
  // (a node with no compatible driver) or a "MM/DD/YYYY,a.b.c.d" value.
  std::string installed = "carried";
  bool interfacePresent = true;
  // Removing a device node asks for a restart.
  bool rebootOnRemove = false;
};

// Runs the daemon until SIGTERM or SIGINT; returns the exit code.
int runDaemon(const Options& options);

// Sends one control command to the daemon in dir and prints its answer.
// Returns 0, or 1 when the daemon answered with a failure or could not be reached.
int control(const std::string& dir, const std::string& command, int timeoutMs);

}  // namespace hcdsim
