// The TLS transport against simhub (OpenSSL, TLS 1.2) with certificates made
// by the PKI fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <mbedtls/pk.h>

#include "common/bus.h"
#include "common/bus_values.h"
#include "link/tcp_transport.h"
#include "tests/link/link_test_util.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/pump.h"
#include "tools/simhub/simhub.h"

namespace tw {
namespace {

using test::LogCapture;
using Clock = std::chrono::steady_clock;

std::string pki(const std::string& name) { return test::pkiDir() + "/" + name; }

// The name picks the certificate and key the hub shows to clients, so "untrusted-server" or
// "long-server" changes the hub's identity while the rest stays the same.
simhub::Options tlsHub(const std::string& server = "server") {
  simhub::Options o;
  o.tls = true;
  o.certFile = pki(server + ".pem");
  o.keyFile = pki(server + ".key");
  o.caFile = pki("ca.pem");
  return o;
}

// Common ground for the TLS tests: a settings object that names the test CA. A failed ASSERT in
// SetUp keeps the test body from running, so no test starts without its certificates.
struct TlsFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(test::pkiDir().empty()) << "TW_TEST_PKI is not set";
    app.set("/General/SSLCAFile", wxString::FromUTF8(pki("ca.pem")));
    // The cache is static and would outlive a test. A password left in it would be used without
    // asking, and the counts of password requests would be wrong.
    TCPTransport::clearKeyPasswordCache();
  }
  test::FakeApplication app;
};

// Answers key-password requests on the main thread from a script: an empty
// optional cancels.
struct PasswordResponder {
  // Used in order, one for each request. Requests beyond the end are cancelled, so a responder
  // without answers cancels all of them.
  std::vector<std::optional<wxString>> answers;
  int asked = 0;
  // Listens from construction to destruction, so the object has to live as long as the connect()
  // it serves. Tests keep each responder in its own block so that two never answer the same
  // request.
  PasswordResponder() { busBind(BUS_GET_KEY_PASSWORD, this, &PasswordResponder::onAsk); }
  ~PasswordResponder() { busUnbind(BUS_GET_KEY_PASSWORD, this, &PasswordResponder::onAsk); }
  void onAsk(BusEvent& evt) {
    auto p = requirePayload<GetPasswordPayload>(evt);
    if (!p) return;
    EXPECT_EQ(p->prompt, "GET_SSL_PASSWORD");
    std::optional<wxString> a = asked < int(answers.size()) ? answers[size_t(asked)] : std::nullopt;
    ++asked;
    if (a) p->reply(*a);
    else p->cancel();
  }
};

// Connects on a worker thread while the main thread serves the bus.
wxString connectPumping(TCPTransport& t) {
  // connect() blocks its thread until the password request is answered, and the answer comes from
  // the main thread's bus. Called on the main thread it would wait for itself. If the 30 seconds
  // run out, get() still waits until connect() returns.
  auto f = std::async(std::launch::async, [&] { return t.connect(); });
  test::pumpUntil([&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 30000);
  return f.get();
}

TEST_F(TlsFixture, VerifiedHandshakeAndHelloWithSimhub) {
  simhub::SimHub hub(tlsHub());
  ASSERT_EQ(hub.startError(), "");
  TCPTransport t(-1, &app, "127.0.0.1", hub.port(), true);
  ASSERT_EQ(t.connect(), "");
  int fd = t.linkSocket();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);

  LinkFlags flags;
  t.setConnection(&flags);
  GrowBuffer frame;
  auto hello = makeHello("user", "box");
  ASSERT_TRUE(t.sendMsg(hello, frame));
  MsgPtr reply = t.readMsg();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type(), MSG_HELLO_REPLY);
  EXPECT_EQ(reply->u8(33), 8);

  wxString info = t.getPeerCertificateInfo();
  EXPECT_TRUE(info.Contains("CN=simhub")) << info;
  // The description has to fit on one line, so no tabs or line breaks may be left in it.
  EXPECT_FALSE(info.Contains("\t") || info.Contains("\n") || info.Contains("\r"));
  EXPECT_EQ(t.getPeerAddressString(), "127.0.0.1");
  t.close();
  t.releaseBuffers();
}

TEST_F(TlsFixture, VerificationAndSettingFailures) {
  simhub::SimHub untrusted(tlsHub("untrusted-server"));
  {
    TCPTransport t(-1, &app, "127.0.0.1", untrusted.port(), true);
    wxString err = t.connect();
    // Only the start is compared, because the text after the comma comes from the TLS library.
    EXPECT_TRUE(err.StartsWith(wxString::Format("Error -0x2700 during SSL handshake when connecting to 127.0.0.1:%d, ",
                                                untrusted.port())))
        << err;
  }
  {
    app.set("/General/SSLCAFile", "");
    TCPTransport t(-1, &app, "127.0.0.1", untrusted.port(), true);
    EXPECT_EQ(t.connect(), wxString::Format("You must specify the SSLCAFile in the settings when connecting to "
                                            "127.0.0.1:%d. In the client right click USB Hubs->Advanced "
                                            "Settings->Certificate Authority File",
                                            untrusted.port()));
  }
  {
    // A CA file that cannot be loaded has its own error, which also points the user to the
    // setting. It is the client's own failure, so the hub's certificate plays no part in it.
    app.set("/General/SSLCAFile", wxString::FromUTF8(pki("no-such-ca.pem")));
    TCPTransport t(-1, &app, "127.0.0.1", untrusted.port(), true);
    wxString err = t.connect();
    EXPECT_TRUE(err.StartsWith("Error -0x3e00 loading CA certificate when connecting to 127.0.0.1:")) << err;
    EXPECT_TRUE(err.EndsWith(". Double-check the setting USB Hubs->Advanced Settings->Certificate Authority File"))
        << err;
  }
  {
    // A MAC-address host goes to the resolver as a name on the TLS path.
    app.set("/General/SSLCAFile", wxString::FromUTF8(pki("ca.pem")));
    // The plain transport looks such a host up in the ARP table, but here it fails as an unknown
    // name. No connection is tried, so port 1 needs no listener.
    TCPTransport t(-1, &app, "00:1a:2b:3c:4d:5e", 1, true);
    EXPECT_TRUE(t.connect().StartsWith("Error -0x0052 calling ssl net connect to 00:1a:2b:3c:4d:5e:1, "));
  }
}

TEST_F(TlsFixture, ClientCertificateChoice) {
  struct Case {
    const char* host;
    const char* setting;
    const char* chosen;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5:7574|a.pem,b.pem", "a.pem"},
      {"10.0.0.6", "10.0.0.5:7574|a.pem,b.pem", "b.pem"},
      {"10.0.0.5", "x10.0.0.5:7574|a.pem,b.pem", "b.pem"},
      {"10.0.0.5", "b.pem,10.0.0.5:7574|a.pem", "a.pem"},
      {"10.0.0.6", "10.0.0.5:7574|a.pem", ""},
      {"10.0.0.6", " b.pem ,c.pem", " b.pem "},
      {"10.0.0.6", "x|y,,b.pem", ""},
  };
  for (const auto& c : cases) {
    TCPTransport t(-1, &app, c.host, 7574, true);
    EXPECT_EQ(t.selectAppropriateSSLClientCert(c.setting), c.chosen) << c.host << " " << c.setting;
  }
  // The only entry is for another host, so no certificate is chosen. connect() treats that as a
  // bad setting and quotes it whole instead of going on without a certificate.
  app.set("/General/SSLClientCert", "10.0.0.5:7574|a.pem");
  TCPTransport other(-1, &app, "127.0.0.1", 7574, true);
  EXPECT_EQ(other.connect(), "Invalid SSLClientCert path 10.0.0.5:7574|a.pem");
}

TEST_F(TlsFixture, ClientCertificateRequiredByTheServer) {
  auto o = tlsHub();
  o.requireClientCert = true;
  simhub::SimHub hub(o);
  {
    TCPTransport t(-1, &app, "127.0.0.1", hub.port(), true);
    // With TLS 1.2 the server checks the client's certificate within the handshake, so the refusal
    // shows up in connect() itself and not in a later read.
    EXPECT_TRUE(t.connect().StartsWith("Error -0x")) << "no client certificate, no session";
  }
  // A bare path applies to whichever host is dialled. No password responder is bound in this test,
  // so this key has to load without one.
  app.set("/General/SSLClientCert", wxString::FromUTF8(pki("client-plain.pem")));
  LogCapture log;
  TCPTransport t(-1, &app, "127.0.0.1", hub.port(), true);
  ASSERT_EQ(t.connect(), "");
  EXPECT_TRUE(log.has("M Using ClientSSLCert at " + pki("client-plain.pem")));
  GrowBuffer frame;
  auto ping = makePing();
  ASSERT_TRUE(t.sendMsg(ping, frame));
  MsgPtr pong = t.readMsg();
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->type(), MSG_PING_REPLY);
}

TEST_F(TlsFixture, EncryptedKeyPasswordRequests) {
  auto o = tlsHub();
  o.requireClientCert = true;
  simhub::SimHub hub(o);
  const wxString path = wxString::FromUTF8(pki("client-encrypted.pem"));
  app.set("/General/SSLClientCert", path);
  {
    LogCapture log;
    PasswordResponder cancelAll;
    TCPTransport t(-1, &app, "127.0.0.1", hub.port(), true);
    // An unanswered request ends in a different error from a wrong password, so the user can tell
    // the two apart.
    EXPECT_EQ(connectPumping(t), "Error, password required for certificate " + path + ", but none provided");
    EXPECT_EQ(cancelAll.asked, 3);
    // The line is logged once more than the user is asked: four lines for three requests.
    EXPECT_EQ(log.count("M Password is required for Client Certificate " + path.utf8_string()), 4);
  }
  {
    LogCapture log;
    PasswordResponder wrong;
    // The three share the prefix "wrong-", so one search of the log below covers them all.
    wrong.answers = {wxString("wrong-1"), wxString("wrong-2"), wxString("wrong-3")};
    TCPTransport t(-1, &app, "127.0.0.1", hub.port(), true);
    EXPECT_EQ(connectPumping(t), "Error: Password incorrect for client certificate " + path);
    EXPECT_EQ(wrong.asked, 3);
    EXPECT_EQ(log.count("M Invalid password for Client Certificate"), 3);
    EXPECT_FALSE(log.has("wrong-")) << "a password never reaches the log";
  }
  {
    PasswordResponder right;
    // Asked once even though earlier attempts for this certificate failed, so neither a cancel nor
    // a wrong password blocks later connections.
    right.answers = {wxString::FromUTF8(test::pkiKeyPassword())};
    TCPTransport t(-1, &app, "127.0.0.1", hub.port(), true);
    EXPECT_EQ(connectPumping(t), "");
    EXPECT_EQ(right.asked, 1);
    // A new transport object, so the password must come from the shared cache and not from the
    // first transport.
    TCPTransport second(-1, &app, "127.0.0.1", hub.port(), true);
    EXPECT_EQ(connectPumping(second), "");
    EXPECT_EQ(right.asked, 1) << "the cache answers for the same certificate";
  }
}

// Most wrong passwords are caught by the library as such, but a few decrypt
// the key to bytes that only fail later, as a malformed key. Those few are
// searched for among many wrong passwords; the user who types one is still
// told the password is wrong and asked again.
TEST_F(TlsFixture, WrongPasswordsThatDecryptToAMalformedKeyAreWrongPasswords) {
  const std::string file = pki("client-encrypted.pem");
  std::vector<std::optional<wxString>> tricky;
  // Three are enough, because connect() asks three times. The upper bound ends the search if the
  // key file yields none, and the ASSERT after the loop then reports it.
  for (int i = 0; i < 200000 && tricky.size() < 3; ++i) {
    const std::string candidate = "wrong-" + std::to_string(i);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    const int ret = mbedtls_pk_parse_keyfile(&pk, file.c_str(), candidate.c_str());
    mbedtls_pk_free(&pk);
    ASSERT_NE(ret, 0) << candidate << " opened the key";
    // Any other error code means that the library's password check let this candidate through and
    // parsing failed afterwards.
    if (ret != MBEDTLS_ERR_PK_PASSWORD_MISMATCH) tricky.emplace_back(wxString(candidate));
  }
  ASSERT_EQ(tricky.size(), 3u) << "no wrong password got past the library's check";

  const wxString path = wxString::FromUTF8(file);
  app.set("/General/SSLClientCert", path);
  LogCapture log;
  PasswordResponder wrong;
  wrong.answers = tricky;
  // Nothing needs to listen on port 1, because the key is loaded before the connection is tried
  // and the password error comes first.
  TCPTransport t(-1, &app, "127.0.0.1", 1, true);
  EXPECT_EQ(connectPumping(t), "Error: Password incorrect for client certificate " + path);
  EXPECT_EQ(wrong.asked, 3);
  EXPECT_EQ(log.count("M Invalid password for Client Certificate"), 3);
}

TEST_F(TlsFixture, Pkcs8KeyFailsWithTheLibraryCode) {
  const wxString path = wxString::FromUTF8(pki("client-pkcs8.pem"));
  app.set("/General/SSLClientCert", path);
  PasswordResponder right;
  // The right password is on offer, so the failure below is about the key itself. It must come
  // back with the library's code and not as a wrong password, unlike in the test before.
  right.answers = {wxString::FromUTF8(test::pkiKeyPassword())};
  TCPTransport t(-1, &app, "127.0.0.1", 1, true);
  wxString err = connectPumping(t);
  EXPECT_TRUE(err.StartsWith("Error -0x2e80 loading client certificate privatekey (" + path +
                             ") connecting to 127.0.0.1:1, "))
      << err;
}

TEST_F(TlsFixture, LongPeerCertificateDescription) {
  simhub::SimHub hub(tlsHub("long-server"));
  TCPTransport t(-1, &app, "127.0.0.1", hub.port(), true);
  ASSERT_EQ(t.connect(), "");
  // The session itself is fine and only the description fails, so the error takes the place of the
  // text. The code is in decimal here, while the connect errors use hex.
  EXPECT_EQ(t.getPeerCertificateInfo(), "Error -10624 getting peer certificate details");
}

// A listener for simhub --dial: returns the accepted socket.
struct DialTarget {
  int listenFd = -1;
  int port = 0;
  DialTarget() {
    auto [c, s] = test::loopbackPair();
    ::close(c);
    ::close(s);
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero from the initializer, so the kernel picks a free one on bind and
    // getsockname reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd, 4);
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~DialTarget() { ::close(listenFd); }
  // Blocks until someone connects. The returned socket belongs to the caller, and in these tests
  // it goes straight to a transport.
  int accept() { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }
};

TEST_F(TlsFixture, HandshakeOnAnAcceptedSocket) {
  {
    DialTarget target;
    auto o = tlsHub();
    o.dial = "127.0.0.1:" + std::to_string(target.port);
    // The hub opens the connection but still plays the TLS server. The kernel completes its dial
    // into the listen queue, so the hub can be built before accept() is called.
    simhub::SimHub hub(o);
    ASSERT_EQ(hub.startError(), "");
    // With a socket given, the constructor does the client side of the handshake itself and
    // connect() is not called. Its result is therefore read from setupFailed().
    TCPTransport t(target.accept(), &app, "127.0.0.1", target.port, true);
    EXPECT_FALSE(t.setupFailed());
    EXPECT_FALSE(t.isClosed());
    GrowBuffer frame;
    auto hello = makeHello("u", "c");
    ASSERT_TRUE(t.sendMsg(hello, frame));
    MsgPtr reply = t.readMsg();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type(), MSG_HELLO_REPLY);
    t.close();
  }
  {
    // Has to exist before the transport, because the constructor has no return value and reports
    // the reason only in the log.
    LogCapture log;
    DialTarget target;
    auto o = tlsHub("untrusted-server");
    o.dial = "127.0.0.1:" + std::to_string(target.port);
    simhub::SimHub hub(o);
    TCPTransport t(target.accept(), &app, "127.0.0.1", target.port, true);
    EXPECT_TRUE(t.setupFailed());
    EXPECT_TRUE(log.has(wxString::Format("M Reverse SSL Error -0x2700 during SSL handshake when connecting to "
                                         "127.0.0.1:%d, ",
                                         target.port)
                            .utf8_string()))
        << log.all();
    EXPECT_EQ(t.readMsg(), nullptr) << "the first read fails";
  }
}

TEST_F(TlsFixture, ConnectTimesOutOnAFullAcceptQueue) {
  // A listener that never accepts: once its queue is full, SYNs go unanswered.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Linux lets the queue hold one connection more than the backlog, so even 0 takes one, and
  // fillers are needed.
  ASSERT_EQ(::listen(l, 0), 0);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so connect() returns at once and poll tells the outcome: writable means the
    // connection went through, and 300 ms of silence means that the queue is full.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
    pollfd p{c, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;  // this one hangs: the queue is full
  }

  auto start = Clock::now();
  // Both transports wait at the same time, so the limits below cover one timeout and not two in a
  // row.
  auto plain = std::async(std::launch::async, [&] {
    TCPTransport t(-1, &app, "127.0.0.1", port, false);
    return t.connect();
  });
  auto secure = std::async(std::launch::async, [&] {
    TCPTransport t(-1, &app, "127.0.0.1", port, true);
    return t.connect();
  });
  EXPECT_EQ(plain.get(), wxString::Format("Could not connect to 127.0.0.1:%d", port));
  EXPECT_TRUE(secure.get().StartsWith(wxString::Format("Error -0x0044 calling ssl net connect to 127.0.0.1:%d, ", port)));
  auto elapsed = Clock::now() - start;
  // The lower limit shows that the transports really waited instead of failing at once. The upper
  // one shows that they use a timeout of their own, since Linux by default goes on resending SYNs
  // for about two minutes.
  EXPECT_GE(elapsed, std::chrono::milliseconds(6500));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  for (int fd : fillers) ::close(fd);
  ::close(l);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// The simhub program as a separate process: it prints its port and serves TLS
// until SIGTERM.
TEST_F(TlsFixture, SimhubProgramServesTls) {
  // Close-on-exec keeps the pipe's own descriptors out of the new program. The copy that dup2
  // makes as its standard output does not inherit the flag and stays open.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Built before the fork, so the child has no memory to allocate between fork and exec.
  const std::string cert = pki("server.pem"), key = pki("server.key"), ca = pki("ca.pem");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // If exec fails, _exit ends the child without running the test program's exit handlers a second
  // time, and the parent then finds no port line.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(TW_SIMHUB_PROGRAM, "simhub", "--listen", "127.0.0.1:0", "--tls", "--cert", cert.c_str(), "--key",
            key.c_str(), "--ca", ca.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so if the program exits without printing, read returns 0
  // and the loop ends instead of waiting forever.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  int port = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "LISTENING %d", &port), 1) << line;

  TCPTransport t(-1, &app, "127.0.0.1", port, true);
  ASSERT_EQ(t.connect(), "");
  GrowBuffer frame;
  auto hello = makeHello("user", "box");
  ASSERT_TRUE(t.sendMsg(hello, frame));
  MsgPtr reply = t.readMsg();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->u8(33), PROTOCOL_VERSION);
  t.close();

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGTERM has to lead to an orderly exit with code 0. A process killed by the signal would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tw
