#pragma once
// The settings interface every subsystem uses. The local client implements it
// on its INI file; the service front-end implements it over the pipe, so code
// written against it works in both. Every operation may be called from any
// thread.
#include <array>
#include <atomic>
#include <cstdint>

#include <wx/string.h>

namespace tw {

class Application {
 public:
  virtual ~Application() = default;

  virtual bool configWriteString(const wxString& key, const wxString& value) = 0;
  virtual bool configWriteBool(const wxString& key, bool value) = 0;
  virtual bool configWriteInt(const wxString& key, int value, bool flush) = 0;
  // out is left unchanged when the entry is absent.
  virtual bool configReadString(const wxString& key, wxString& out) = 0;
  virtual bool configReadString(const wxString& key, wxString& out, const wxString& def) = 0;
  virtual wxString configReadString(const wxString& key, const wxString& def) = 0;
  virtual bool configReadLong(const wxString& key, long& out, long def) = 0;
  virtual long configReadLong(const wxString& key, long def) = 0;
  virtual int configReadInt(const wxString& key, int def) = 0;
  virtual bool configReadBool(const wxString& key, bool def) = 0;
  virtual wxString getConnectionIpAsString(int connectionId) = 0;
  virtual wxString getSSLPeerInfoString(int connectionId) = 0;
  // True when the client runs as the service: nobody sees a dialog, so
  // nothing may wait for a user's answer.
  virtual bool isRunningAsService() const { return false; }
  // The start-up default of "/General/AutoFind": off when the client was
  // started with "-e" or installed as a service with "-b".
  virtual bool startupAutoFind() const { return autoFindDefault; }
  // True when the client was started with "-p": lookups prefer IPv6 hosts
  // and the reverse listeners listen dual-stack.
  virtual bool ipv6Preferred() const { return false; }
  // Whether a connected server offers the rendezvous feature under this
  // 16-byte id; asked from the rendezvous lookup's thread.
  virtual bool isSkyreachServerConnected(const std::array<uint8_t, 16>&) { return false; }

  // Flags shared by the roles. Set at start (the qualify flags from
  // "/General/QualifyByName" and "/General/QualifyByInterface", the next two
  // from "-e" and "-g"), read by the window, the key rules and the exit chain.
  bool qualifyByName = false;
  bool qualifyByInterface = false;
  // The default of every read of "/General/AutoFind".
  bool autoFindDefault = true;
  bool startMinimized = false;
  // True only in the front-end of a client that runs as the service.
  bool isServiceFrontEnd = false;
  // What the end of the run does after the final shutdown.
  bool relaunchOnExit = false;
  bool restartServiceOnExit = false;
  bool uninstallServiceOnExit = false;
  // Set from a pipe request's thread as well as from the window.
  std::atomic<bool> deleteConfigOnExit{false};
};

}  // namespace tw
