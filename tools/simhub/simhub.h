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
enum class Mode { Hub, Sink, Source, Echo };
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
};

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
  std::vector<Hello> hellos_;
  std::vector<std::string> errors_;
  std::atomic<uint64_t> sinkMessages_{0};
  std::atomic<uint64_t> sinkBytes_{0};
  std::atomic<int> clientsSeen_{0};
};

}  // namespace simhub
