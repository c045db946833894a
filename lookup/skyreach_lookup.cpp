/*
 * Finds servers through a rendezvous host and turns each one reached into a transport. A refresh
 * thread walks the configured address list and starts one detached thread per address to try; a
 * completed attempt posts its socket on the bus, where a handler wraps it in a SkyreachTransport
 * and offers it as a found server. Attempts touch only the SkyreachShared object, which they keep
 * alive themselves, so the service can go while some still run. The id and PIN must be loaded
 * before the refresh thread starts, because that thread and the attempts read them without a lock.
 */
#include "lookup/skyreach_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "common/Application.h"
#include "common/Log.h"
#include "common/base58.h"
#include "common/bus_guard.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/utils.h"
#include "lookup/hub_list.h"
#include "lookup/skyreach_transport.h"
#include "platform/net.h"
#include "platform/random.h"

namespace tw {

using namespace rendezvous;

namespace {

const char* const kListKey = "/Settings/ManualHubs";
const char* const kIdKey = "/Transport/SkyreachId";
const char* const kPinKey = "/Transport/SkyreachPin";
const char* const kHostKey = "/Transport/SkyreachHostname";
const char* const kPortKey = "/Transport/SkyreachPort";
const char* const kCAFileKey = "/General/SSLCAFile";
// What the context holds: a host of 254 bytes and a port text of 8.
constexpr size_t kMaxHost = 254;
constexpr size_t kMaxPort = 8;

wxString fromUtf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }
// The buffer stays in a named local because the string is copied from its memory; its length is
// passed so that the copy does not stop at an embedded zero byte.
std::string toUtf8(const wxString& s) {
  const wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}

// The hooks of one attempt: everything it tells the client goes on the bus
// through the guard, so an attempt that ends after the application is gone
// posts nothing.
class RendezvousAttempt : public RendezvousHooks {
 public:
  explicit RendezvousAttempt(std::shared_ptr<SkyreachShared> shared) : shared_(std::move(shared)) {}

  void log(const std::string& text) override { TW_LOG_MSG(fromUtf8(text)); }
  void debug(const std::string& text) override { TW_LOG_DEBUG(fromUtf8(text)); }

  void registered(RendezvousContext& ctx) override { ctx.queueConnectRequest(); }

  // Rebuilds the list entry from its binary parts, base58 id, hyphen, base58 PIN, which is the
  // form walk() splits. The removal goes over the bus to handleRemoveSkyreachAddress, so the
  // attempt thread does not edit the setting itself.
  void wrongPin(const Id& id, const Pin& pin) override {
    const std::string idText = base58Encode(id.data(), id.size());
    if (idText.empty()) {
      TW_LOG_MSG("Cannot encode peerSkyreachId on wrongPin!");
      return;
    }
    const std::string pinText = base58Encode(pin.data(), pin.size());
    if (pinText.empty()) {
      TW_LOG_MSG("Cannot encode peerSkyreachPin on wrongPin!");
      return;
    }
    const wxString address = fromUtf8(idText + "-" + pinText);
    TW_LOG_MSG(wxString::Format("%s is no longer a valid Skyreach address, removing...", address));
    StringPayload payload;
    payload.string = address;
    BusGuard::instance().post([&] { busPost(BUS_RENDEZVOUS_HUB_REMOVE, payload); });
  }

  void connectionAvailable(RendezvousResult& r) override {
    SkyreachRendezvousConnectionAvailablePayload payload;
    // Owned by the payload from here: closed by the last copy unless the
    // handler takes it, also when the post is dropped.
    payload.socket = SocketHandOver(r.socket);
    // From here r no longer names the descriptor, which leaves the payload as its one owner.
    r.socket = -1;
    payload.peerAddress = r.peerAddress;
    // The local address travels under this payload name and ends up as the localAddress argument
    // of the SkyreachTransport constructor.
    payload.secondPeerAddress = r.localAddress;
    payload.rendezvousId = r.peerId;
    payload.keyA = r.serverKey;
    payload.keyB = r.peerKey;
    payload.serverName = fromUtf8(r.peerName);
    payload.mode = r.mode;
    BusGuard::instance().post([&] { busPost(BUS_RENDEZVOUS_CONNECTION_AVAILABLE, payload); });
  }

  // Nothing to do here: attemptThreadRoutine counts the attempt down after the context and these
  // hooks are destroyed.
  void attemptEnded(RendezvousContext&) override {}

  int random(unsigned char* out, size_t length) override { return shared_->random(out, length); }

 private:
  std::shared_ptr<SkyreachShared> shared_;
};

// Body of one detached attempt thread. It takes its arguments by value, and its own shared_ptr
// keeps the mutex, the counter and the stop flag valid even when the service is gone. The inner
// block matters: context and hooks are destroyed before the count falls, so whoever sees zero
// attempts knows that none of them is still in use.
void attemptThreadRoutine(std::shared_ptr<SkyreachShared> shared, Id target, Pin pin) {
  {
    RendezvousAttempt attempt(shared);
    RendezvousContext ctx(attempt, shared->timings);
    ctx.ownId = shared->ownId;
    ctx.ownPin = shared->ownPin;
    ctx.registrationValue = shared->registrationValue;
    ctx.targetId = target;
    ctx.targetPin = pin;
    ctx.host = shared->host;
    ctx.port = shared->port;
    runRendezvousAttempt(ctx, shared->stopping);
  }
  std::lock_guard<std::mutex> lock(shared->attemptsMutex);
  --shared->attempts;
  shared->attemptsChanged.notify_all();
}

// Turns the address into text and a number without any name lookup, because both flags ask for
// numeric output. The length given is that of a sockaddr_in, so only IPv4 addresses convert; for
// an unset address the call fails, false is returned and host and port keep their values.
bool numericHostPort(const sockaddr_storage& address, wxString& host, int& port) {
  char h[NI_MAXHOST] = {}, s[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in), h, sizeof h, s, sizeof s,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  host = h;
  port = std::atoi(s);
  return true;
}

}  // namespace

// The generator keeps a pointer to the entropy source it was seeded from and reads it again when
// it reseeds, so both live in one heap object that never moves, and the generator is freed first.
struct SkyreachShared::Drbg {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  Drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~Drbg() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

SkyreachShared::SkyreachShared() : drbg_(new Drbg) {
  seedError = mbedtls_ctr_drbg_seed(&drbg_->drbg, mbedtls_entropy_func, &drbg_->entropy, nullptr, 0);
}

// Defaulted here and not in the header, because unique_ptr needs the complete Drbg type to delete
// it.
SkyreachShared::~SkyreachShared() = default;

// The mutex also covers randomOverride, so a replacement is called by one thread at a time as
// well. The override is asked before seedError is looked at and therefore works even when seeding
// failed.
int SkyreachShared::random(unsigned char* out, size_t length) {
  std::lock_guard<std::mutex> lock(drbgMutex_);
  if (randomOverride) return randomOverride(out, length);
  if (seedError != 0) return seedError;
  return mbedtls_ctr_drbg_random(&drbg_->drbg, out, length);
}

SkyreachLookupService::SkyreachLookupService(Application* application)
    : SkyreachLookupService(application, Options{}) {}

// Order matters: shared_ is filled and the handlers are bound before start() launches the thread
// that uses them. Host and port are read only here, so a changed setting has no effect on an
// existing service, while the address list is read anew on each walk.
SkyreachLookupService::SkyreachLookupService(Application* application, const Options& options)
    : LookupService(application, "Skyreach Lookup", "Easily finds USB servers wherever they are"),
      shared_(std::make_shared<SkyreachShared>()) {
  shared_->timings = options.timings;
  shared_->randomOverride = options.random;
  shared_->host = toUtf8(application->configReadString(kHostKey, ""));
  shared_->port = toUtf8(application->configReadString(kPortKey, "443"));
  busBind(BUS_RENDEZVOUS_HUB_ADD, this, &SkyreachLookupService::handleAddSkyreachAddress);
  busBind(BUS_RENDEZVOUS_HUB_REMOVE, this, &SkyreachLookupService::handleRemoveSkyreachAddress);
  busBind(BUS_RENDEZVOUS_CONNECTION_AVAILABLE, this, &SkyreachLookupService::handleRendezvousConnectionAvailable);
  ownBound_ = true;
  // A failed seed does not keep the service from starting: loadSkyreachId can still draw a PIN
  // from platform::systemRandom, while attempts get the error code from random() unless an
  // override is set.
  if (shared_->seedError != 0) TW_LOG_MSG(wxString::Format("Error %d initializing entropy", shared_->seedError));
  start();
}

SkyreachLookupService::~SkyreachLookupService() {
  stop();
  unbindOwn();
}

// Called from both shutdown() and the destructor; the flag makes the second call do nothing.
void SkyreachLookupService::unbindOwn() {
  if (!ownBound_) return;
  busUnbind(BUS_RENDEZVOUS_HUB_ADD, this, &SkyreachLookupService::handleAddSkyreachAddress);
  busUnbind(BUS_RENDEZVOUS_HUB_REMOVE, this, &SkyreachLookupService::handleRemoveSkyreachAddress);
  busUnbind(BUS_RENDEZVOUS_CONNECTION_AVAILABLE, this, &SkyreachLookupService::handleRendezvousConnectionAvailable);
  ownBound_ = false;
}

// Reads the stored id and PIN, and replaces and saves whichever is absent or does not decode.
// idReady_ is cleared first and set only at the end, so each early return leaves walk() idle. The
// two are independent: if the PIN cannot be drawn, a new id is already saved and the next start
// reads it back.
void SkyreachLookupService::loadSkyreachId() {
  idReady_ = false;
  const wxString idText = application()->configReadString(kIdKey, "");
  bool haveId = false;
  if (!idText.empty()) {
    haveId = base58Decode(toUtf8(idText), shared_->ownId.data(), shared_->ownId.size());
    if (!haveId) TW_LOG_ERROR("Cannot decode your skyReachId, regenerating...");
  }
  if (!haveId) {
    Id id{};
    if (!platform::createUuid(id)) {
      TW_LOG_ERROR("No random bytes for a rendezvous id; rendezvous addresses are not tried until the next start");
      return;
    }
    shared_->ownId = id;
    application()->configWriteString(kIdKey, fromUtf8(base58Encode(id.data(), id.size())));
  }
  const wxString pinText = application()->configReadString(kPinKey, "");
  bool havePin = false;
  if (!pinText.empty()) {
    havePin = base58Decode(toUtf8(pinText), shared_->ownPin.data(), shared_->ownPin.size());
    if (!havePin) TW_LOG_ERROR("Cannot decode your skyReachPin, regenerating...");
  }
  if (!havePin) {
    Pin pin{};
    // The system generator is asked only when the shared one fails, and the load is given up when
    // both do. A draw equal to a value-initialised Pin is thrown away and repeated.
    do {
      // The PIN is the secret a server is reached with: never from a
      // predictable generator.
      if (shared_->random(pin.data(), pin.size()) != 0 && !platform::systemRandom(pin.data(), pin.size())) {
        TW_LOG_ERROR("No random bytes for a rendezvous PIN; rendezvous addresses are not tried until the next start");
        return;
      }
    } while (pin == Pin{});
    shared_->ownPin = pin;
    application()->configWriteString(kPinKey, fromUtf8(base58Encode(pin.data(), pin.size())));
  }
  idReady_ = true;
}

// lock_ serialises this with stop(). Since stop() joins the thread, joinable() turns false again
// and the service can be restarted.
void SkyreachLookupService::start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (refreshThread_.joinable()) return;  // never a second refresh thread
  loadSkyreachId();
  shared_->stopping = false;
  state_ = State::Running;
  refreshThread_ = std::thread(&SkyreachLookupService::refreshThreadRoutine, this);
}

// lock_ is held across the join, so nothing that runs on the refresh thread may take it. Running
// attempts are told to stop through the same flag but are not waited for here; shutdown() does
// that.
void SkyreachLookupService::stop() {
  std::lock_guard<std::mutex> lock(lock_);
  state_ = State::Stopped;
  if (!refreshThread_.joinable()) return;
  {
    // The flag is set under the mutex that pause() waits with. Otherwise it could change between
    // the check of the predicate and the sleep, the notification would be lost, and the join would
    // last until the pause ran out.
    std::lock_guard<std::mutex> wakeLock(wakeMutex_);
    shared_->stopping = true;
  }
  wake_.notify_all();
  refreshThread_.join();
}

void SkyreachLookupService::refresh() {}

void SkyreachLookupService::shutdown() {
  stop();
  LookupService::shutdown();
  unbindOwn();
  // Attempts see the stop within half a second; nothing of theirs should
  // outlive the services.
  std::unique_lock<std::mutex> lock(shared_->attemptsMutex);
  // The wait is bounded by shutdownWait. An attempt that takes longer goes on with its own
  // reference to the shared state.
  shared_->attemptsChanged.wait_for(lock, shared_->timings.shutdownWait, [&] { return shared_->attempts == 0; });
}

int SkyreachLookupService::runningAttempts() {
  std::lock_guard<std::mutex> lock(shared_->attemptsMutex);
  return shared_->attempts;
}

// wait_for returns the predicate's value, so the negation gives true after the full time and false
// on a stop. With 18 steps of 500 ms, for instance, it is a single wait of 9 s and not 18 short
// ones.
bool SkyreachLookupService::pause(int steps, std::chrono::milliseconds step) {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  return !wake_.wait_for(lock, step * steps, [&] { return shared_->stopping.load(); });
}

// The pause is counted from the end of one walk to the start of the next, and a stop during either
// pause ends the thread.
void SkyreachLookupService::refreshThreadRoutine() {
  if (!pause(1, shared_->timings.firstWalkDelay)) return;
  do {
    walk();
  } while (pause(shared_->timings.walkSteps, shared_->timings.walkStep));
}

// One pass over the address list, on the refresh thread. The two setting checks come first because
// they rule out every entry; their messages appear once per service object, as the flags are not
// reset. A bad entry is logged and skipped without ending the pass.
void SkyreachLookupService::walk() {
  if (!idReady_) return;
  if (shared_->host.empty()) {
    if (!saidNoHost_)
      TW_LOG_MSG("No rendezvous server is set (/Transport/SkyreachHostname); rendezvous addresses are not tried");
    saidNoHost_ = true;
    return;
  }
  if (shared_->host.size() > kMaxHost || shared_->port.size() > kMaxPort) {
    if (!saidTooLong_) TW_LOG_ERROR("Rendezvous server setting too long");
    saidTooLong_ = true;
    return;
  }
  const wxString list = application()->configReadString(kListKey, "");
  for (const wxString& entry : splitHubList(list)) {
    if (shared_->stopping) return;
    if (!isRendezvousAddress(entry)) continue;
    // The base58 alphabet has no hyphen, so the first one separates the parts: "abc-def" gives id
    // text "abc" and PIN text "def".
    const wxString idText = entry.BeforeFirst('-');
    const wxString pinText = entry.AfterFirst('-');
    Id id{};
    if (!base58Decode(toUtf8(idText), id.data(), id.size())) {
      TW_LOG_MSG(wxString::Format("Skyreach failed to decode '%s'", idText));
      continue;
    }
    if (application()->isSkyreachServerConnected(id)) continue;
    Pin pin{};
    if (!base58Decode(toUtf8(pinText), pin.data(), pin.size())) {
      TW_LOG_MSG(wxString::Format("Skyreach failed to decode '%s'", pinText));
      continue;
    }
    // Linux needs no network start-up and no timer resolution change.
    networkStarted_ = true;
    startAttempt(id, pin);
  }
}

void SkyreachLookupService::startAttempt(const Id& id, const Pin& pin) {
  {
    // Counted before the thread exists, because the thread counts down when it ends. Counting
    // afterwards could let a quick attempt take the number below zero, or let shutdown() see zero
    // with an attempt under way.
    std::lock_guard<std::mutex> lock(shared_->attemptsMutex);
    ++shared_->attempts;
  }
  try {
    std::thread(attemptThreadRoutine, shared_, id, pin).detach();
  } catch (const std::system_error& e) {
    TW_LOG_ERROR(wxString::Format("Cannot start a rendezvous attempt: %s", e.what()));
    // No thread was created, so nobody else will take back the count added above.
    std::lock_guard<std::mutex> lock(shared_->attemptsMutex);
    --shared_->attempts;
    shared_->attemptsChanged.notify_all();
  }
}

void SkyreachLookupService::handleAddSkyreachAddress(BusEvent& evt) {
  passOn(evt);
  auto p = requirePayload<StringPayload>(evt);
  if (!p) return;
  wxString list = application()->configReadString(kListKey, "");
  // The setting is written only when hubListAdd reports true, so other additions cost no write.
  if (hubListAdd(list, p->string)) application()->configWriteString(kListKey, list);
}

void SkyreachLookupService::handleRemoveSkyreachAddress(BusEvent& evt) {
  passOn(evt);
  auto p = requirePayload<StringPayload>(evt);
  if (!p) return;
  wxString list = application()->configReadString(kListKey, "");
  if (hubListRemove(list, p->string)) application()->configWriteString(kListKey, list);
}

void SkyreachLookupService::handleRendezvousConnectionAvailable(BusEvent& evt) {
  auto p = requirePayload<SkyreachRendezvousConnectionAvailablePayload>(evt);
  if (!p) return;
  // take() moves the descriptor out of the payload, so from here each path has to close it or give
  // it to a transport. A negative value means there is nothing to take over.
  const int socket = p->socket.take();
  if (socket < 0) return;
  wxString host;
  int port = 0;
  if (!numericHostPort(p->peerAddress, host, port)) {
    TW_LOG_ERROR("A rendezvous result without a peer address was dropped");
    platform::closeSocket(socket);
    return;
  }
  // A configured CA file is what switches TLS on; without one the transport is created as not
  // secure and connect() logs a warning.
  const bool secure = !application()->configReadString(kCAFileKey, "").empty();
  postFoundServer(new SkyreachTransport(socket, p->peerAddress, p->secondPeerAddress, application(), host, port,
                                        p->rendezvousId, secure, p->mode),
                  p->serverName);
}

}  // namespace tw
