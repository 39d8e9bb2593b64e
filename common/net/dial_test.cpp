/*
 * Exercises the dialling functions against local servers: the error texts of failed UNIX and TCP
 * dials, TLS handshakes that pass or are refused by chain and name checks, and how a connect, a
 * handshake and a name lookup end at a deadline or on cancel. The fixture makes one temporary
 * directory of test certificates per suite, shared by every test. Its Handshake helper runs the
 * client's three calls in order: context, TCP dial, handshake. Tests that set SSL_CERT_FILE unset
 * it again before they end.
 */
#include "common/net/dial.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/net/tls_testing.hpp"
#include "common/testing/loopback_server_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "common/text/errno_text.hpp"

namespace common::net {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using SilentServer = common::testing::SilentListener;

// A TLS server on 127.0.0.1 that shakes hands with every client and echoes
// what it reads until the client goes.
class TlsEchoServer {
 public:
  // The handler runs once per accepted TLS stream; Tls(cert, key) makes the server present that
  // certificate and key.
  TlsEchoServer(const std::string& cert, const std::string& key)
      : server_([](common::testing::LoopbackServer::TlsStream& s) { Echo(s); },
                common::testing::LoopbackServer::Tls(cert, key)) {}
  int Port() const { return server_.Port(); }
  // Comes straight from the loopback server; the refusal test expects it to stay 0 when the client
  // rejects the certificate.
  int Handshakes() const { return server_.Handshakes(); }

 private:
  // Reads up to 256 bytes at a time and writes each chunk back whole; a read error, such as the
  // client going, ends the loop. A failed write is not checked: the next read reports the broken
  // stream.
  static void Echo(common::testing::LoopbackServer::TlsStream& s) {
    error_code ec;
    char b[256];
    for (;;) {
      size_t n = s.read_some(asio::buffer(b), ec);
      if (ec) break;
      asio::write(s, asio::buffer(b, n), ec);
    }
  }

  common::testing::LoopbackServer server_;
};

// Trusts the authority of `ca_file` alone.
TlsClientFiles Trust(const std::string& ca_file) {
  // cert_file and key_file stay empty, so the client presents no certificate of its own.
  TlsClientFiles f;
  f.ca_file = ca_file;
  return f;
}

class DialTest : public ::testing::Test {
 protected:
  // Runs once before the suite: the certificates (ca, other-ca and the four default leaves) are
  // shared by every test, and a failure here fails the whole suite.
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir("net-dial-");
    ASSERT_TRUE(dir_->ok());
    ASSERT_TRUE(testing::MakeTestCertificates(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return *dir_ / name; }

  // Dials the server and shakes hands as a client of `host`, trusting `ca`.
  Result<std::unique_ptr<TlsConn>> Handshake(int port, const std::string& host,
                                             const TlsClientFiles& files,
                                             std::optional<Clock::time_point> deadline = {}) {
    // The TLS context is made before dialling, so a bad trust file returns its error without
    // opening a connection. The dial uses bg_ with no deadline; `deadline` bounds only the
    // handshake.
    auto ssl = NewTlsClientContext(files);
    if (!ssl) return ssl.error();
    auto tcp = DialTcp(*bg_, "127.0.0.1", std::to_string(port));
    if (!tcp) return tcp.error();
    return ClientHandshake(*bg_, *ssl, std::move(*tcp), host, deadline);
  }

  static common::testing::TempDir* dir_;
  ContextPtr bg_ = Context::Background();
};
common::testing::TempDir* DialTest::dir_ = nullptr;

TEST_F(DialTest, FailuresNameWhatWasDialled) {
  // Nothing exists at this path, so connect fails with ENOENT, shown in lower case after the step
  // names.
  auto u = DialUnix(*bg_, dir_->path() + "/none.sock");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "dial unix " + dir_->path() + "/none.sock: connect: no such file or directory");

  int port;
  {
    // The server is destroyed at the end of this block, leaving a port nobody listens on, so the
    // dial below is refused.
    SilentServer gone;
    port = gone.port;
  }
  auto t = DialTcp(*bg_, "127.0.0.1", std::to_string(port));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // Cancelled before any dial: even targets that would fail anyway (port 1, a missing socket) give
  // Cancelled rather than a connect error.
  auto cancelled = Context::WithCancel(bg_);
  cancelled->Cancel();
  EXPECT_EQ(DialTcp(*cancelled, "127.0.0.1", "1").error().Kind(), ErrorKind::Cancelled);
  EXPECT_EQ(DialUnix(*cancelled, "/x").error().Kind(), ErrorKind::Cancelled);
}

TEST_F(DialTest, TrustedServerAnswers) {
  TlsEchoServer server(File("localhost.pem"), File("localhost-key.pem"));
  // By the CA file, by name and by address; and through SSL_CERT_FILE with
  // the default verify paths.
  struct Case {
    std::string host;
    TlsClientFiles files;
  };
  ::setenv("SSL_CERT_FILE", File("ca.pem").c_str(), 1);
  // By CA file and by default paths, each as a name and as an IP literal; the localhost
  // certificate carries both DNS:localhost and IP:127.0.0.1. The empty-files cases trust ca.pem
  // only through SSL_CERT_FILE.
  for (const Case& c : {Case{"localhost", Trust(File("ca.pem"))}, Case{"127.0.0.1", Trust(File("ca.pem"))},
                        Case{"localhost", {}}, Case{"127.0.0.1", {}}}) {
    auto conn = Handshake(server.Port(), c.host, c.files);
    ASSERT_TRUE(conn.ok()) << c.host << ": " << conn.error().Message();
    ASSERT_FALSE((*conn)->WriteAll("hello"));
    char b[16];
    error_code ec;
    // One read is expected to return the whole five-byte echo.
    size_t n = (*conn)->ReadSome(asio::mutable_buffer(b, sizeof b), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(b, n), "hello");
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(DialTest, UntrustedOrMisnamedServerIsRefused) {
  struct Case {
    const char* cert;
    std::string host;
    TlsClientFiles files;
  };
  // Nothing trusted by default here: the system's authorities never signed these.
  ::setenv("SSL_CERT_FILE", File("other-ca.pem").c_str(), 1);
  // Each case fails verification for one reason: wrongname names only elsewhere.example; dnsonly
  // lacks the IP entry an address needs; localhost does not name elsewhere.example; stranger is
  // signed by other-ca, which ca.pem does not cover; the last trusts only other-ca, which did not
  // sign localhost.
  const Case cases[] = {
      {"wrongname", "localhost", Trust(File("ca.pem"))},
      {"dnsonly", "127.0.0.1", Trust(File("ca.pem"))},   // an address needs an IP entry
      {"localhost", "elsewhere.example", Trust(File("ca.pem"))},
      {"stranger", "localhost", Trust(File("ca.pem"))},
      {"localhost", "localhost", {}},               // default paths hold only other-ca
  };
  for (const auto& c : cases) {
    // A fresh server per case, so Handshakes counts only this case's attempt.
    TlsEchoServer server(File(std::string(c.cert) + ".pem"), File(std::string(c.cert) + "-key.pem"));
    auto conn = Handshake(server.Port(), c.host, c.files);
    ASSERT_FALSE(conn.ok()) << c.cert << " as " << c.host;
    EXPECT_THAT(conn.error().Message(), HasSubstr("certificate verify failed")) << c.cert;
    // The client gives up during verification, so the server never completes a handshake.
    EXPECT_EQ(server.Handshakes(), 0) << c.cert;
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(DialTest, MissingTrustFilesFailTheContext) {
  auto r = NewTlsClientContext(Trust(dir_->path() + "/none.pem"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("could not read CA certificate " + dir_->path() + "/none.pem"));
}

TEST_F(DialTest, HandshakeEndsAtItsDeadlineAndOnCancel) {
  SilentServer silent;
  auto ssl = NewTlsClientContext(Trust(File("ca.pem")));
  ASSERT_TRUE(ssl.ok());
  auto tcp = DialTcp(*bg_, "127.0.0.1", std::to_string(silent.port));
  ASSERT_TRUE(tcp.ok());
  // Nothing answers the ClientHello, so only the 200 ms deadline can end this handshake.
  auto r = ClientHandshake(*bg_, *ssl, std::move(*tcp), "localhost",
                           Clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout);
  // The handshake's timeout text has no prefix; callers add which peer it was.
  EXPECT_EQ(r.error().Message(), "i/o timeout");

  auto ctx = Context::WithCancel(bg_);
  // A second connection under a cancellable context and with no deadline: only the Cancel, 50 ms
  // later from another thread, can end the handshake.
  tcp = DialTcp(*ctx, "127.0.0.1", std::to_string(silent.port));
  ASSERT_TRUE(tcp.ok());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  r = ClientHandshake(*ctx, *ssl, std::move(*tcp), "localhost");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::Cancelled);
}

TEST_F(DialTest, ConnectEndsAtItsDeadlineAndOnCancel) {
  // A listen queue that is full: the kernel drops further connection
  // requests, so a connect waits.
  SilentServer full(0);
  // Dials with 100 ms deadlines until one fails, at most 8 times; the ones that succeed stay open
  // in `queued` so they keep filling the listen queue.
  std::vector<std::unique_ptr<FdConn>> queued;
  for (int i = 0; i < 8; ++i) {
    auto c = DialTcp(*bg_, "127.0.0.1", std::to_string(full.port), Clock::now() + std::chrono::milliseconds(100));
    if (!c.ok()) break;
    queued.push_back(std::move(*c));
  }
  // The full queue leaves this connect waiting until its 200 ms deadline; the timeout text keeps
  // the dial prefix, unlike the handshake's.
  auto r = DialTcp(*bg_, "127.0.0.1", std::to_string(full.port), Clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(full.port) + ": i/o timeout");

  auto ctx = Context::WithCancel(bg_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  r = DialTcp(*ctx, "127.0.0.1", std::to_string(full.port));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::Cancelled);
}

// A name server that takes every question and answers none: a lookup waits
// for it, as for one that is down, for the resolver's whole timeout. It is
// the only one a thread in a private mount namespace knows; the lookup's
// own thread shares that namespace.
TEST_F(DialTest, NameLookupEndsAtItsDeadlineAndOnCancel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  common::testing::TempDir dir("net-lookup-");
  ASSERT_TRUE(dir.ok());
  // With timeout:30 and attempts:1 an unanswered query waits 30 s, so the under-10-second checks
  // below show that the deadline or the cancel ended the lookup, not the resolver.
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.77\noptions timeout:30 attempts:1\n";
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.77", &sa.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << text::ErrnoText(errno);

  const std::string host = "unanswered.example.invalid";
  std::thread inside([&] {
    // The new mount namespace belongs to this thread, so the bind mount below changes
    // /etc/resolv.conf for it alone.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << text::ErrnoText(errno);
    // Makes every mount private first, so the bind mount does not propagate back to the namespace
    // the thread came from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << text::ErrnoText(errno);
    ASSERT_EQ(::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << text::ErrnoText(errno);

    auto began = Clock::now();
    auto r = DialTcp(*bg_, host, "80", Clock::now() + std::chrono::milliseconds(200));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "lookup " + host + ": i/o timeout");

    auto ctx = Context::WithCancel(bg_);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx->Cancel();
    });
    began = Clock::now();
    // The canceller fires after 200 ms; the lookup thread is left to finish alone.
    r = DialTcp(*ctx, host, "80");
    canceller.join();
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), ErrorKind::Cancelled) << r.error().Message();
  });
  // Joined before the silent socket is closed, so every query above met a bound server that never
  // answered.
  inside.join();
  ::close(silent);

  // Address literals and names the hosts file knows are still dialled.
  SilentServer up(8);
  // Back on the main thread with the system's own resolver settings: an address literal and a
  // hosts-file name still connect.
  EXPECT_TRUE(DialTcp(*bg_, "127.0.0.1", std::to_string(up.port)).ok());
  EXPECT_TRUE(DialTcp(*bg_, "localhost", std::to_string(up.port)).ok());
}

}  // namespace
}  // namespace common::net
