// The rendezvous transport's TLS: against an mbedTLS server on a bare ENet
// host (one record per packet), with the test PKI; and the client key's
// password requests.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "bare_enet.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "link/message.h"
#include "link/tcp_transport.h"
#include "lookup/skyreach_transport.h"
#include "tests/link/link_test_util.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/pump.h"

namespace tw {
namespace {

using test::BareEnet;
using test::boundUdpSocket;
using test::LogCapture;
using Clock = std::chrono::steady_clock;

const Transport::TransportId SERVER_ID{1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 0, 1, 2};

std::string pki(const std::string& name) { return test::pkiDir() + "/" + name; }

// A TLS server on a bare ENet host: reads the client's records as a stream,
// writes each record as one packet, and echoes what it reads.
class TlsEnetServer {
 public:
  // The server asks the client for no certificate (VERIFY_NONE), so only the client's check of the
  // server is tested here. The thread starts last, because run() uses the finished TLS context
  // from its first step.
  TlsEnetServer(int fd, const sockaddr_storage& client, bool connect, const std::string& name)
      : bare_(fd, client, 1400, connect) {
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    mbedtls_x509_crt_parse_file(&cert_, pki(name + ".pem").c_str());
    mbedtls_pk_parse_keyfile(&key_, pki(name + ".key").c_str(), nullptr);
    // STREAM rather than DATAGRAM: the TLS layer sees one run of bytes, and the packet borders of
    // ENet are hidden from it by bioRecv.
    mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_);
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_setup(&ssl_, &conf_);
    // The context keeps this pointer for the callbacks, so the object has to stay at one address.
    // There is no receive-with-timeout callback: bioRecv limits its own wait.
    mbedtls_ssl_set_bio(&ssl_, this, bioSend, bioRecv, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the thread uses bare_ and every TLS context until it is joined, so nothing
  // may be stopped or freed before that.
  ~TlsEnetServer() {
    stop_ = true;
    thread_.join();
    bare_.stop();
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_pk_free(&key_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  bool closeNotifySeen() const { return closeNotify_; }

 private:
  // One call makes one packet. Success reports the full length, so mbedTLS has no remainder to
  // send again; a refused packet becomes an error that ends run().
  static int bioSend(void* ctx, const unsigned char* buf, size_t len) {
    auto* self = static_cast<TlsEnetServer*>(ctx);
    return self->bare_.send(buf, len) ? static_cast<int>(len) : MBEDTLS_ERR_NET_SEND_FAILED;
  }
  // mbedTLS asks for a record in pieces, first its 5-byte header and then the body, while a packet
  // arrives whole. The rest therefore waits in in_: from a 100-byte packet a request for 5 bytes
  // takes 5 and leaves 95 for the next calls. A new packet is fetched only when in_ is empty.
  static int bioRecv(void* ctx, unsigned char* buf, size_t len) {
    auto* self = static_cast<TlsEnetServer*>(ctx);
    if (self->in_.empty()) {
      self->in_ = self->bare_.next(50);
      // WANT_READ hands control back to the loops in run(), which look at stop_ before they try
      // again. Returning 0 here would mean the end of the connection.
      if (self->in_.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    }
    const size_t n = std::min(len, self->in_.size());
    std::memcpy(buf, self->in_.data(), n);
    self->in_.erase(self->in_.begin(), self->in_.begin() + static_cast<long>(n));
    return static_cast<int>(n);
  }
  // The server thread: wait for the link, finish the handshake, then echo until the client closes,
  // an error comes up or stop_ is set.
  void run() {
    if (!bare_.waitConnected()) return;
    int ret;
    // A handshake takes several rounds, and each WANT result only means that the peer's next bytes
    // are not there yet. Other errors are final, such as the alert of a client that rejects the
    // certificate.
    while ((ret = mbedtls_ssl_handshake(&ssl_)) != 0) {
      if (stop_ || (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)) return;
    }
    std::vector<unsigned char> buffer(16384);
    while (!stop_) {
      ret = mbedtls_ssl_read(&ssl_, buffer.data(), buffer.size());
      if (ret == MBEDTLS_ERR_SSL_WANT_READ) continue;
      // Only an orderly TLS close sets the flag. A link that just breaks leaves by another error
      // and keeps it false, which is what lets the test tell the two apart.
      if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        closeNotify_ = true;
        return;
      }
      if (ret <= 0) return;
      // mbedtls_ssl_write may take less than it was given, as one record has a size limit, so the
      // loop goes on from the first byte not yet taken.
      for (int at = 0; at < ret;) {
        const int w = mbedtls_ssl_write(&ssl_, buffer.data() + at, static_cast<size_t>(ret - at));
        if (w < 0) return;
        at += w;
      }
    }
  }

  BareEnet bare_;
  std::vector<uint8_t> in_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  // Both flags cross threads: the destructor sets stop_ for the server thread, and the server
  // thread sets closeNotify_ for the test.
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeNotify_{false};
  std::thread thread_;
};

struct TlsFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(test::pkiDir().empty()) << "TW_TEST_PKI is not set";
    app.set("/General/SSLCAFile", wxString::FromUTF8(pki("ca.pem")));
    // The password caches are static and outlive a test, so a password learned earlier in the same
    // process could otherwise answer for a later one.
    SkyreachTransport::clearKeyPasswordCache();
    TCPTransport::clearKeyPasswordCache();
  }
  // A transport in mode 0 and, at the other end, a TLS server with the given
  // certificate, or only a bare ENet host that never speaks TLS.
  void start(const std::string& serverCert) {
    // Both sockets are bound before either end is built, since each end is given the other's
    // address.
    const int clientFd = boundUdpSocket(&clientAddress);
    const int serverFd = boundUdpSocket(&serverAddress);
    transport = std::make_unique<SkyreachTransport>(clientFd, serverAddress, clientAddress, &app, "127.0.0.1", 1,
                                                    SERVER_ID, true, 0);
    if (serverCert.empty())
      silent = std::make_unique<BareEnet>(serverFd, clientAddress, 1400, false);
    else
      server = std::make_unique<TlsEnetServer>(serverFd, clientAddress, false, serverCert);
  }
  // Also called by hand between the cases of one test, after which gtest calls it again. The null
  // check and the resets make the second call do nothing. The transport closes while its peer
  // still exists.
  void TearDown() override {
    if (transport) {
      transport->close();
      transport->freeSSL();
    }
    transport.reset();
    server.reset();
    silent.reset();
  }
  test::FakeApplication app;
  sockaddr_storage clientAddress{}, serverAddress{};
  std::unique_ptr<SkyreachTransport> transport;
  std::unique_ptr<TlsEnetServer> server;
  std::unique_ptr<BareEnet> silent;
};

TEST_F(TlsFixture, VerifiedSessionCarriesFramesAndClosesWithANotify) {
  start("server");
  ASSERT_EQ(transport->connect(), "");
  const wxString info = transport->getPeerCertificateInfo();
  EXPECT_TRUE(info.Contains("CN=simhub")) << info;
  EXPECT_FALSE(info.Contains("\t") || info.Contains("\n") || info.Contains("\r"));

  GrowBuffer frame;
  // 70000 bytes exceed the 16384 a TLS record can hold, so this message needs at least five
  // records. The pattern repeats only after 95 bytes (steps of 5, 19 letters), so a shift smaller
  // than that shows up in the comparison.
  std::string big(70000, 'y');
  for (size_t i = 0; i < big.size(); i += 5) big[i] = static_cast<char>('a' + i % 19);
  std::vector<MsgPtr> batch;
  batch.push_back(makePing());
  batch.push_back(makeRenameServer(big));
  std::vector<std::vector<uint8_t>> sent;
  // The bytes are copied before sending, so the comparison does not depend on what sendMsgs does
  // with the batch.
  for (auto& m : batch) sent.emplace_back(m->data(), m->data() + m->size());
  ASSERT_TRUE(transport->sendMsgs(batch.data(), batch.size(), frame));
  for (const auto& s : sent) {
    MsgPtr back = transport->readMsg();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(back->data(), back->data() + back->size()), s);
  }

  // close during a blocked read: the reader ends, the server hears the notify.
  auto reader = std::async(std::launch::async, [&] { return transport->readMsg(); });
  // The timeout is the wanted result: every echo has been read, so the reader must still be
  // blocked when close is called.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto start = Clock::now();
  transport->close();
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reader.get(), nullptr);
  // About one pass of the link's service thread (1 s) on an idle machine; a
  // close that waited for the peer to time out would take its 5 s at least.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  // The alert went out before close returned; the server reads it in its own time.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!server->closeNotifySeen() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(server->closeNotifySeen());
}

TEST_F(TlsFixture, FailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string caFile;
    std::string serverCert;  // empty: a peer that never speaks TLS
    std::string prefix;
  };
  // In the first case the CA file is there but did not sign the server's certificate; mbedTLS
  // reports that as -0x2700, failed verification. The silent peer ends in its timeout code,
  // -0x6800.
  const Case cases[] = {
      {"untrusted", pki("untrusted-ca.pem"), "server",
       "Skyreach SSL Error -0x2700 during SSL handshake when connecting, "},
      {"missing CA file", pki("no-such-ca.pem"), "server", "Error -0x"},
      {"silent peer", pki("ca.pem"), "", "Skyreach SSL Error -0x6800 during SSL handshake when connecting, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.set("/General/SSLCAFile", wxString::FromUTF8(c.caFile));
    start(c.serverCert);
    const auto begin = Clock::now();
    const wxString result = transport->connect();
    EXPECT_TRUE(result.StartsWith(c.prefix)) << result;
    // With no TLS answer at all, connect has to give up by itself, within six seconds.
    if (c.serverCert.empty()) {
      EXPECT_LT(Clock::now() - begin, std::chrono::seconds(6));
    }
    // The error number is left open for this case, so the step that failed is checked by its text
    // instead.
    if (std::string(c.name) == "missing CA file") {
      EXPECT_TRUE(result.Contains(" loading CA certificate when connecting via Skyreach, ")) << result;
    }
    TearDown();
  }
}

// Answers key-password requests on the main thread from a script: an empty
// optional cancels.
struct PasswordResponder {
  std::vector<std::optional<wxString>> answers;
  int asked = 0;
  PasswordResponder() { busBind(BUS_GET_KEY_PASSWORD, this, &PasswordResponder::onAsk); }
  ~PasswordResponder() { busUnbind(BUS_GET_KEY_PASSWORD, this, &PasswordResponder::onAsk); }
  void onAsk(BusEvent& evt) {
    auto p = requirePayload<GetPasswordPayload>(evt);
    if (!p) return;
    std::optional<wxString> a = asked < int(answers.size()) ? answers[size_t(asked)] : std::nullopt;
    ++asked;
    if (a)
      p->reply(*a);
    else
      p->cancel();
  }
};

// initSSL on a worker thread while the main thread serves the bus.
template <typename T>
wxString initPumping(T& t) {
  // Run directly on the main thread, initSSL would leave nobody to serve its password request. The
  // flag ok is dropped: the returned text is the verdict, and empty means success.
  auto f = std::async(std::launch::async, [&] {
    bool ok = false;
    return t.initSSL(ok);
  });
  test::pumpUntil([&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 30000);
  return f.get();
}

TEST_F(TlsFixture, ClientCertificateChoiceAndKeyPasswords) {
  sockaddr_storage a;
  // Only initSSL is called on these transports and nothing connects, so one address can stand for
  // both ends.
  auto transportFor = [&] {
    const int fd = boundUdpSocket(&a);
    return std::make_unique<SkyreachTransport>(fd, a, a, &app, "127.0.0.1", 1, SERVER_ID, true, 0);
  };
  const wxString plain = wxString::FromUTF8(pki("client-plain.pem"));
  // The entry a|b does no harm in front of a usable path, while alone, as in the next check, it is
  // reported as invalid.
  app.set("/General/SSLClientCert", "a|b," + plain);
  EXPECT_EQ(initPumping(*transportFor()), "");
  app.set("/General/SSLClientCert", "a|b");
  EXPECT_EQ(initPumping(*transportFor()), "Invalid SSLClientCert path a|b");

  const wxString path = wxString::FromUTF8(pki("client-encrypted.pem"));
  app.set("/General/SSLClientCert", path);
  const wxString right = wxString::FromUTF8(test::pkiKeyPassword());
  const wxString none = "Error, password required for certificate " + path + ", but none provided";
  struct Case {
    const char* name;
    std::vector<std::optional<wxString>> answers;
    bool service;
    wxString result;
    int asked;
  };
  {
    // A password the TCP transport cached is not the rendezvous transport's.
    PasswordResponder tcpRight;
    tcpRight.answers = {right};
    TCPTransport tcp(-1, &app, "127.0.0.1", 1, true);
    ASSERT_EQ(initPumping(tcp), "");
  }
  // The order counts. The failing cases come first, while no password is cached; "right answer"
  // then fills the cache, and "cached" succeeds with no request at all. The service case has the
  // right answer ready, yet must fail without asking for it.
  const Case cases[] = {
      {"three cancels", {std::nullopt, std::nullopt, std::nullopt}, false, none, 3},
      {"64 bytes count as none", {wxString(64, 'p'), wxString(64, 'p'), wxString(64, 'p')}, false, none, 3},
      {"wrong three times",
       {wxString("wrong-1"), wxString("wrong-2"), wxString("wrong-3")},
       false,
       "Error: Password incorrect for client certificate " + path,
       3},
      {"service asks nobody", {right}, true, none, 0},
      {"right answer", {right}, false, "", 1},
      {"cached", {}, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.service = c.service;
    LogCapture log;
    PasswordResponder responder;
    responder.answers = c.answers;
    EXPECT_EQ(initPumping(*transportFor()), c.result);
    EXPECT_EQ(responder.asked, c.asked);
    EXPECT_FALSE(log.has("wrong-")) << "a password never reaches the log";
    app.service = false;
  }
}

}  // namespace
}  // namespace tw
