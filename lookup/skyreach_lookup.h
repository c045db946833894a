#pragma once
// The rendezvous lookup: keeps the client's own rendezvous id and PIN, walks
// "/Settings/ManualHubs" about every nine seconds and starts a rendezvous
// attempt for each listed rendezvous address whose server is not connected,
// and turns every completed attempt into a transport for the connection
// manager.
#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lookup/lookup_service.h"
#include "lookup/rendezvous_exchange.h"

namespace tw {

// What the service and its attempts share. Attempts are not waited for by
// the refresh thread and may outlive the service, so they hold this, never
// the service.
struct SkyreachShared {
  SkyreachShared();
  ~SkyreachShared();
  SkyreachShared(const SkyreachShared&) = delete;
  SkyreachShared& operator=(const SkyreachShared&) = delete;

  std::atomic<bool> stopping{false};
  RendezvousTimings timings;

  // The process-wide generator (CTR-DRBG on the default entropy source), one
  // user at a time. 0 on success, else the mbedTLS error.
  int random(unsigned char* out, size_t length);
  int seedError = 0;  // of the set-up; the generator fails while not 0
  // Replaces the generator (tests).
  std::function<int(unsigned char*, size_t)> randomOverride;

  rendezvous::Id ownId{};
  rendezvous::Pin ownPin{};
  uint32_t registrationValue = 0;
  std::string host;
  std::string port;

  // Attempts still running; shutdown waits for zero.
  std::mutex attemptsMutex;
  std::condition_variable attemptsChanged;
  int attempts = 0;

 private:
  struct Drbg;
  std::mutex drbgMutex_;
  std::unique_ptr<Drbg> drbg_;
};

class SkyreachLookupService : public LookupService {
 public:
  // Tests may shorten the timings and replace the random generator.
  struct Options {
    RendezvousTimings timings;
    std::function<int(unsigned char*, size_t)> random;
  };
  explicit SkyreachLookupService(Application* application);
  SkyreachLookupService(Application* application, const Options& options);
  ~SkyreachLookupService() override;

  void shutdown() override;
  void start() override;
  void stop() override;
  void refresh() override;

  // Attempts started and not yet ended.
  int runningAttempts();
  const std::shared_ptr<SkyreachShared>& shared() const { return shared_; }

 private:
  void loadSkyreachId();
  void refreshThreadRoutine();
  void walk();
  // Waits up to `steps` × step, or until stop; false when stopping.
  bool pause(int steps, std::chrono::milliseconds step);
  void startAttempt(const rendezvous::Id& id, const rendezvous::Pin& pin);
  void handleAddSkyreachAddress(BusEvent& evt);
  void handleRemoveSkyreachAddress(BusEvent& evt);
  void handleRendezvousConnectionAvailable(BusEvent& evt);
  void unbindOwn();

  std::shared_ptr<SkyreachShared> shared_;
  std::thread refreshThread_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  // The own id and PIN are usable; false after both generators failed.
  bool idReady_ = false;
  bool networkStarted_ = false;
  bool saidNoHost_ = false;
  bool saidTooLong_ = false;
  bool ownBound_ = false;
};

}  // namespace tw
