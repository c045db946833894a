#pragma once
// simhub: a simulated USB server for tests and benchmarks. It is written apart
// from the client on purpose (its own packing, frame codec and message
// builders; OpenSSL on the server side), so a misreading in the client is not
// mirrored here.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simhub {

enum class Compress { Never, Always, Above };
// DriverEcho: a hub that answers each driver request 13 with a reply 14.
enum class Mode { Hub, Sink, Source, Echo, DriverEcho };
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
  size_t chunk = 0;          // write each frame in pieces of this size
  bool coalesce = false;     // queued frames go out in one write
  // Hub mode.
  uint8_t protocolVersion = 8;
  uint32_t helloReplyBody = 723;
  std::array<uint8_t, 3> version{4, 0, 0};
  std::string serverName = "simhub";
  std::string serverSerial = "SIM-0001";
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
  uint32_t echoReplySize = 0;        // echo mode: 13 gets a 14 of this many bytes (0: same size)
  std::string devicePassword;        // the password MSG_DEVICE_PASSWORD must carry
};

// One simulated device.
struct Device {
  uint32_t address = 0;
  uint16_t idVendor = 0, idProduct = 0;
  std::string vendor, product, serial;
  int32_t attachStatus = 1;
  int32_t detachStatus = 0;
  uint8_t state = 1;
  std::array<uint8_t, 16> boundUuid{};
};

// Message builders of the simulated server (its own, apart from the client's).
std::vector<uint8_t> buildMessage(uint8_t type, uint32_t bodyLength, uint32_t address = 0);
std::vector<uint8_t> buildDeviceInfo(const Device& d, uint32_t bodyLength);
// A packed isochronous completion from (length, actual length) pairs; data
// bytes are the packet index.
std::vector<uint8_t> buildPackedCompletion(const std::vector<std::pair<uint32_t, uint32_t>>& packets);
std::string md5Hex(const std::string& text);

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
  // Stops or resumes reading from every client.
  void pauseReading(bool paused) { readingPaused_ = paused; }
  // Closes every client connection.
  void dropClients();

  void stop();

 private:
  struct Client;
  void acceptLoop();
  void serve(std::shared_ptr<Client> client);
  bool handleMessage(Client& c, const uint8_t* msg, size_t n);
  void handleHubMessage(Client& c, const uint8_t* msg, size_t n);
  std::vector<uint8_t> helloReply(Client& c);
  void queueFrames(Client& c, const std::vector<std::vector<uint8_t>>& messages);
  void queueBytes(Client& c, std::vector<uint8_t> bytes);
  bool flush(Client& c);
  void noteError(const std::string& text);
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
  std::vector<Hello> hellos_;
  std::vector<std::string> errors_;
  std::atomic<uint64_t> sinkMessages_{0};
  std::atomic<uint64_t> sinkBytes_{0};
  std::atomic<int> clientsSeen_{0};
};

}  // namespace simhub
