#pragma once
// A status server for tests, with its own frame codec: it checks logins,
// answers status queries with reports, records what it saw and can misbehave
// on request (split or coalesced frames, short or oversized frames, early
// reports, closing, not reading).
#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class FakeStatusServer {
 public:
  enum class LoginMode { Accept, Reject, Delay, Manual };
  struct Options {
    // When appKey is set, tokens are checked: MD5(appKey + nonce + appSecret)
    // with the nonce after the "|" of the user, and the user must start with appId.
    std::string appId, appKey, appSecret;
    bool checkDigest = false;  // the digest is machine-bound: the test passes it
    std::array<uint8_t, 16> digest{};
    LoginMode login = LoginMode::Accept;
    int loginDelayMs = 0;
    std::map<std::string, std::string> reports;  // uuid (32 hex) -> LAN address
    bool splitFrames = false;        // every frame sent a byte, then the rest
    bool coalesceFrames = false;     // reports held back and sent in one write
    bool reportBeforeLogin = false;  // a report for every known device before the login answer
    bool shortFrames = false;        // a short login answer and a short report first
    bool oversizeFrame = false;      // after the login answer, a frame longer than 508 bytes
    int closeAfterFrames = 0;        // close the connection after this many frames received
    bool stopReading = false;        // never read after the login
    std::string recordFile;          // one line per event
  };
  struct Login {
    std::array<uint8_t, 16> digest{};
    std::string user, token;
    bool tokenValid = false;
    bool digestValid = false;
  };

  explicit FakeStatusServer(Options options);
  ~FakeStatusServer();
  // Listens on 127.0.0.1; returns the port.
  uint16_t start();
  void stop();

  // Writes raw bytes to the current connection (false when there is none).
  bool sendRaw(const std::vector<uint8_t>& bytes);
  // Manual mode: sends the login answer.
  bool answerLogin(uint32_t result);

  int connections() const;
  std::vector<Login> logins() const;
  std::vector<std::array<uint8_t, 16>> queries() const;
  // Waits until pred() holds or ms pass; true when it held.
  template <class Pred>
  bool waitFor(int ms, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
  }

  static std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload);
  static std::vector<uint8_t> LoginAnswer(uint32_t result);
  static std::vector<uint8_t> Report(const std::array<uint8_t, 16>& peer, const std::string& lanIp);
  static std::array<uint8_t, 16> PeerIdOf(const std::string& uuid);

  // Unguarded views for waitFor predicates (called with the lock held).
  int connectionsLocked() const { return connections_; }
  size_t loginsLocked() const { return logins_.size(); }
  size_t queriesLocked() const { return queries_.size(); }

 private:
  void serve();
  void handle(int fd);
  void record(const std::string& line);
  bool writeFrame(int fd, const std::vector<uint8_t>& frame);

  Options options_;
  int listenFd_ = -1;
  std::atomic<int> clientFd_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::mutex writeMutex_;
  std::condition_variable changed_;
  int connections_ = 0;
  std::vector<Login> logins_;
  std::vector<std::array<uint8_t, 16>> queries_;
};

}  // namespace fakes
