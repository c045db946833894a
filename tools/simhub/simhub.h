#pragma once
// simhub: a simulated USB server for tests and benchmarks. It is written apart
// from the client on purpose (its own packing, frame codec and message
// builders; OpenSSL on the server side), so a misreading in the client is not
// mirrored here.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/simhub/enet_carrier.h"

namespace simhub {

class AdminDesk;

enum class Compress { Never, Always, Above };
// Hub answers each driver request with its paired reply (13->14, 18->19,
// 20->21, 22/51->23, 26/50->27, 28->29, 30->31, 33->34, 59->60), same tag and
// address, and records it; isochronous transfers are only recorded.
// DriverEcho answers every pair, 36/77->37 too, and records none (fast).
// Stream: a hub that counts driver requests without answering and, after
// each grant, sends `count` replies 14 of `size` bytes to the device's user.
enum class Mode { Hub, Sink, Source, Echo, DriverEcho, Stream };
enum class DataKind { Random, Text, Zeros };

struct Options {
  std::string listenHost = "127.0.0.1";
  int listenPort = 0;
  bool tls = false;
  std::string certFile, keyFile, caFile;
  bool requireClientCert = false;
  Compress compress = Compress::Never;
  uint32_t compressAbove = 384;
  Mode mode = Mode::Hub;
  uint32_t size = 33;        // source: bytes per message (header included)
  uint64_t count = 1000;     // source: messages to stream
  DataKind data = DataKind::Random;
  std::string dial;          // host:port to connect out to instead of listening
  // With dial: >= 0 dials again this long after a failed connect or after the
  // link ends (a failed first connect is then no start error); -1 dials once.
  int redialMs = -1;
  // With dial: after the connect, play no server at all. Silent sends
  // nothing; Trickle sends a byte every trickleMs (the header of a TLS
  // handshake record, then zeros), which keeps any read of the peer alive.
  enum class Stall { None, Silent, Trickle } dialStall = Stall::None;
  int trickleMs = 2000;
  size_t chunk = 0;          // write each frame in pieces of this size
  bool coalesce = false;     // queued frames go out in one write
  // Hub mode.
  uint8_t protocolVersion = 8;
  uint32_t helloReplyBody = 723;
  std::array<uint8_t, 3> version{4, 0, 0};
  std::string serverName = "simhub";
  std::string serverSerial = "SIM-0001";
  std::string hostname = "simhub-host";  // the hello reply's host name
  // With enet.fd >= 0: no listener; the hub serves one client over ENet on
  // that bound UDP socket (see enet_carrier.h). Frames go out one packet each
  // (--coalesce joins them, --chunk splits them). enetSilent: connect, then
  // keep the link up without serving.
  EnetSettings enet;
  bool enetSilent = false;
  // The rendezvous row of the hello reply and of every configuration change:
  // None (not offered), Off (offered, switched off) or On.
  enum class Rendezvous { None, Off, On } rendezvous = Rendezvous::Off;
  std::array<uint8_t, 16> rendezvousId{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  std::array<uint8_t, 4> rendezvousPin{1, 2, 3, 4};
  bool remoteAdmin = true;  // the hello reply offers remote administration
  // Administration mode: 54 is answered with this document enciphered under
  // adminPassword, 56 from the desk's command table, 69 changes the password
  // (see admin.h). Off: 54 gets 16 pattern bytes and 56/69 are echoed as 57.
  bool admin = false;
  std::string adminDocument;
  std::string adminPassword;
  bool adminGarbage = false;  // each answer follows records whose lengths lie
  enum class Ping { Now, Delayed, Never } ping = Ping::Now;
  int pingDelayMs = 0;
  // Devices reported after MSG_PROTOCOL_READY.
  int devices = 0;
  uint32_t deviceInfoBody = 499;     // 226 to 499
  int32_t attachStatus = 1;          // answer to MSG_USE_DEVICE
  int32_t detachStatus = 0;          // answer to MSG_STOP_USING_DEVICE
  uint32_t grantSize = 65719;        // whole grant message, header included
  bool holdHello = false;            // keep the hello reply until releaseHello()
  bool timeRequestFirst = false;     // a time request before the hello reply
  uint32_t echoReplySize = 0;        // driver replies: whole size in bytes (0: the request's size)
  std::string devicePassword;        // the password MSG_DEVICE_PASSWORD must carry
  // The server's lists as it answers them, entries joined by ","; ignore,
  // unignore and the reverse add and remove change them for later answers.
  // An ignored entry is "vid/pid" in hexadecimal, "/serial" added when it
  // covers only that serial; an ignore request hides the devices it covers.
  std::string ignoredList = "1234/5678/,abcd/ef01/SER";
  std::string reverseList = "10.0.0.1:7575";
  // Devices beyond --devices, and scenarios for devices by their 1-based
  // position; both in the text forms of parseDevice and applyScenario.
  std::vector<std::string> deviceSpecs;
  std::vector<std::pair<int, std::string>> scenarios;
  // Called once per line of what happened (DIALLED, READY, USE, PASSWORD,
  // STOP, KICK, CLOSED, NICKNAME, IGNORE, UNIGNORE, REVERSE ADD, REVERSE
  // REMOVE; see main.cpp),
  // from the serving threads, with no lock held.
  std::function<void(const std::string&)> onEvent;
  // Every byte a client sent, as read (after TLS), and every message it sent,
  // in order; called on that client's serving thread.
  std::function<void(int client, const uint8_t* bytes, size_t n)> onBytes;
  std::function<void(int client, const uint8_t* msg, size_t n)> onMessage;
};

// One simulated device.
struct Device {
  uint32_t address = 0;
  uint16_t idVendor = 0, idProduct = 0;
  std::string vendor, product, serial;
  int32_t attachStatus = 1;  // status a use gets (1 grants; -7 password, -8 user and password, -6 deferred)
  int32_t detachStatus = 0;
  uint8_t state = 1;
  std::array<uint8_t, 16> boundUuid{};
  int boundClient = 0;        // number of the client using it, 0 when free, -1 a client elsewhere
  // What the device report says of the device and of a user elsewhere.
  uint8_t configs = 1, interfaceClass = 3, interfaceSubClass = 4, interfaceProtocol = 5;
  bool hasNick = true;        // false: no nickname
  std::string nick;           // empty with hasNick: "nick-<address>"
  std::string user = "client-id", host = "client-host";
  bool hide = true;
  // Hidden by an ignore request: reported gone, listed nowhere, not usable,
  // until an unignore leaves no entry that covers it.
  bool ignored = false;
  // Scenario beyond attachStatus.
  std::string password;       // non-empty: each use is refused until MSG_DEVICE_PASSWORD carries it
  std::string passwordUser;   // with needsUser: the name that must precede the backslash
  bool needsUser = false;     // refusals ask for a user name too (-8 instead of -7)
  int kickAfterMs = -1;       // >= 0: the server takes the device back this long after a grant
  // Counters.
  int useRequests = 0;
  int passwordMessages = 0;
};

// Scenario items, comma-separated: "grant", "refuse=N" (N the client-side
// result 1, 4, 6 or 7), "status=S" (raw answer status), "defer",
// "password=PW", "userpassword=USER\PW", "kick=MS". False with a message.
bool applyScenario(Device& d, const std::string& items, std::string& error);
// A device from "vid=HEX,pid=HEX,vendor=T,product=T,serial=T,address=N,
// class=N,sub=N,proto=N,configs=N,nick=T,user=T,host=T,hide[=0|1]" plus
// scenario items; fields left out keep what d holds. user= or host= make the
// device in use by a client elsewhere.
bool parseDevice(Device& d, const std::string& text, std::string& error);
// The n-th (0-based) device of a hub started with --devices.
Device defaultDevice(int n);

// Message builders of the simulated server (its own, apart from the client's).
std::vector<uint8_t> buildMessage(uint8_t type, uint32_t bodyLength, uint32_t address = 0);
std::vector<uint8_t> buildDeviceInfo(const Device& d, uint32_t bodyLength);
// A packed isochronous completion from (length, actual length) pairs; data
// bytes are the packet index.
std::vector<uint8_t> buildPackedCompletion(const std::vector<std::pair<uint32_t, uint32_t>>& packets);
std::string md5Hex(const std::string& text);
// One whole message as a frame, compressed as the options' switch says.
std::vector<uint8_t> encodeFrame(const std::vector<uint8_t>& msg, const Options& o);

// Parses "--switch value" arguments; false with a message on a bad one.
bool parseArgs(int argc, char** argv, Options& options, std::string& error);

struct Received {
  int client = 0;
  uint8_t type = 0;
  uint32_t address = 0;
  std::vector<uint8_t> body;
};

struct Hello {
  std::string userName;
  std::string computerName;
};

class SimHub {
 public:
  explicit SimHub(Options options);
  ~SimHub();
  SimHub(const SimHub&) = delete;
  SimHub& operator=(const SimHub&) = delete;

  // Empty when listening (or dialled out); else what failed.
  const std::string& startError() const { return startError_; }
  int port() const { return port_; }

  std::vector<Received> received() const;
  std::vector<Hello> hellos() const;
  // Frames that failed the checks, handshakes that failed, and such.
  std::vector<std::string> errors() const;
  uint64_t sinkMessages() const { return sinkMessages_.load(); }
  uint64_t sinkBytes() const { return sinkBytes_.load(); }
  int clientsSeen() const { return clientsSeen_.load(); }
  // Waits until pred holds on the recorded state (checked on every change).
  bool waitFor(size_t receivedCount, int ms) const;
  bool waitForClients(int n, int ms) const;

  // Sends a whole message (header and body) to every client, framed by the
  // compression switch; several messages in one call go out in one write.
  void send(const std::vector<uint8_t>& message);
  void sendBatch(const std::vector<std::vector<uint8_t>>& messages);
  // Writes bytes as they are (malformed streams).
  void sendRaw(const std::vector<uint8_t>& bytes);
  // Sends the held hello replies.
  void releaseHello();
  // Devices: from --devices or set by a test before clients come.
  void setDevices(std::vector<Device> devices);
  std::vector<Device> devices() const;
  // Changes the scenario of a device; false with a message when there is no
  // such device or an item is bad.
  bool setScenario(uint32_t address, const std::string& items, std::string& error);
  // The server takes the device from its user: a MSG_DEVICE_DETACH with
  // status 2, then a free report to every client. False when not in use.
  bool kick(uint32_t address);
  // Sends count replies 14 of size bytes (header included) for the address
  // to every client that is ready, in the background.
  void stream(uint32_t address, uint32_t size, uint64_t count);
  // Clients that sent MSG_PROTOCOL_READY and are still connected.
  int readyClients() const;
  bool waitForReady(int n, int ms) const;
  // Lines given to onEvent, also kept here (the first 10000).
  std::vector<std::string> events() const;
  // The administration desk's setting, empty when none (or not in
  // administration mode).
  std::string adminSetting(const std::string& name) const;
  // Waits until a device is in use (inUse) or free.
  bool waitForDevice(uint32_t address, bool inUse, int ms) const;
  // Stops or resumes reading from every client.
  void pauseReading(bool paused) { readingPaused_ = paused; }
  // Closes every client connection.
  void dropClients();

  void stop();

 private:
  struct Client;
  void acceptLoop();
  // Connects to options_.dial: the socket, or -1 with why.
  int dialOnce(std::string& why);
  void dialLoop();
  // Serves (or stalls on) a connection this hub dialled, then forgets it.
  void runDialled(std::shared_ptr<Client> client);
  void stall(Client& c);
  // Sleeps ms unless stopped first; false when stopped.
  bool pause(int ms);
  void serve(std::shared_ptr<Client> client);
  // Opens the ENet carrier of options_.enet and serves its client.
  void runEnet(std::shared_ptr<Client> client);
  // One unit of bytes to the client: one write, or one packet over ENet.
  bool write(Client& c, const uint8_t* p, size_t n);
  bool handleMessage(Client& c, const uint8_t* msg, size_t n);
  void handleHubMessage(Client& c, const uint8_t* msg, size_t n);
  // With mutex_ held.
  std::vector<uint8_t> helloReplyLocked(Client& c);
  std::vector<uint8_t> configChangedLocked() const;
  void queueFrames(Client& c, const std::vector<std::vector<uint8_t>>& messages);
  void queueBytes(Client& c, std::vector<uint8_t> bytes);
  bool flush(Client& c);
  void noteError(const std::string& text);
  void emit(const std::string& line);
  // Keeps the line in events() and hands it to onEvent.
  void announce(const std::string& line);
  // With mutex_ held.
  void broadcastInfoLocked(const Device& d);
  std::vector<uint8_t> attachMessage(uint32_t address, int32_t status) const;
  // The nickname request (42) and the ignore request (61), whole, with
  // mutex_ held.
  void renameDeviceLocked(const uint8_t* msg, const std::string& who, std::vector<std::string>& events);
  void ignoreDeviceLocked(const uint8_t* msg, const std::string& who, std::vector<std::string>& events);
  // Devices hidden by an ignore request that no entry covers any more come back.
  void unhideLocked();
  void grantLocked(Client& c, Device& d, std::vector<std::string>& events);
  bool kickLocked(Device& d, std::vector<std::string>& events);
  std::vector<std::string> releaseClientDevices(Client& c);
  void eventLocked(std::vector<std::string>& pending, std::string line);
  bool streamSome(Client& c);
  void notify() const;

  Options options_;
  std::string startError_;
  int port_ = 0;
  int listenFd_ = -1;
  void* sslCtx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> readingPaused_{false};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<std::thread> threads_;
  std::vector<Received> received_;
  std::vector<Device> devices_;
  bool helloReleased_ = false;
  // What a rename or a rendezvous switch changed, kept for later hellos and
  // configuration changes.
  std::string serverName_;
  bool rendezvousOn_ = false;
  std::vector<Hello> hellos_;
  std::vector<std::string> errors_;
  std::vector<std::string> events_;
  std::atomic<uint64_t> sinkMessages_{0};
  std::atomic<uint64_t> sinkBytes_{0};
  std::atomic<int> clientsSeen_{0};
  std::unique_ptr<AdminDesk> admin_;
};

}  // namespace simhub
