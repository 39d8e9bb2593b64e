#include "common/http/websocket_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/net/tls_testing.hpp"
#include "common/testing/loopback_server_testing.hpp"
#include "common/testing/websocket_server_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"

namespace common::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A WebSocket server written with Beast, one connection at a time.
using WsServer = common::testing::WebSocketServer;

class WebSocketClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir("ws-client-");
    ASSERT_TRUE(dir_->ok());
    ASSERT_TRUE(net::testing::MakeTestCertificates(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The test CA is the one the default verify paths give.
  void SetUp() override { ::setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static WsServer::Tls Cert(const std::string& name) {
    return {*dir_ / (name + ".pem"), *dir_ / (name + "-key.pem")};
  }
  static std::string Url(const char* scheme, const char* host, int port, const char* path = "/ws/ui") {
    return fmt::format("{}://{}:{}{}", scheme, host, port, path);
  }
  // Reads the next message, waiting at most 5 s.
  static WebSocketMessage Next(WebSocketClient& c) {
    auto m = c.Read(5s);
    if (!m.ok()) throw std::runtime_error("read: " + m.error().Message());
    if (!*m) throw std::runtime_error("read: nothing within 5 s");
    return **m;
  }

  static common::testing::TempDir* dir_;
  ContextPtr bg_ = Context::Background();
};
common::testing::TempDir* WebSocketClientTest::dir_ = nullptr;

TEST(WebSocketURL, Forms) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"wss://localhost:443/ws/ui", true, true, "localhost", "443", "localhost:443", "/ws/ui"},
      {"wss://localhost/ws/pcapdemux/add", true, true, "localhost", "443", "localhost", "/ws/pcapdemux/add"},
      {"ws://127.0.0.1:8080", true, false, "127.0.0.1", "8080", "127.0.0.1:8080", "/"},
      {"ws://[::1]:9/x?a=1", true, false, "::1", "9", "[::1]:9", "/x?a=1"},
      {"ws://h?q", true, false, "h", "80", "h", "/?q"},
      // A base URL ending in "/" keeps its double slash.
      {"wss://localhost:443//ws/ui", true, true, "localhost", "443", "localhost:443", "//ws/ui"},
      {"http://localhost/ws/ui", false, false, "", "", "", ""},
      {"wss://:443/x", false, false, "", "", "", ""},
      {"ws://h:99999/", false, false, "", "", "", ""},
      {"ws://h:x/", false, false, "", "", "", ""},
      {"ws://h:/", false, false, "", "", "", ""},
      {"ws://user@h/", false, false, "", "", "", ""},
      {"ws://[::1/", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseWebSocketURL(c.url);
    ASSERT_EQ(u.ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST_F(WebSocketClientTest, MessagesPingAndCloseOverWsAndWss) {
  for (bool tls : {false, true}) {
    WsServer server(WsServer::Mode::Echo, tls ? std::optional(Cert("localhost")) : std::nullopt);
    auto c = WebSocketClient::Dial(bg_, Url(tls ? "wss" : "ws", "localhost", server.Port()));
    ASSERT_TRUE(c.ok()) << tls << ": " << c.error().Message();
    WebSocketClient& ws = **c;
    ASSERT_FALSE(ws.WriteText("text\n"));
    std::string bytes("\x00\x01\xff", 3);
    ASSERT_FALSE(ws.WriteBinary(bytes));
    auto a = Next(ws);
    EXPECT_FALSE(a.binary);
    EXPECT_EQ(a.data, "text\n");
    auto b = Next(ws);
    EXPECT_TRUE(b.binary);
    EXPECT_EQ(b.data, bytes);
    // The server's ping was answered while the client read (the server
    // sees the pong at its next read).
    for (int i = 0; i < 200 && server.seen().pong.empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.seen().pong, "keep") << tls;
    ASSERT_FALSE(ws.Ping("p"));
    ASSERT_FALSE(ws.Close(1013, "pcapmux shutdown"));
    auto after = ws.Read(1s);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().Kind(), ErrorKind::Closed);
    EXPECT_TRUE(ws.WriteText("late"));
    // The server saw the close, with its code and reason.
    for (int i = 0; i < 200 && !server.seen().close; ++i) std::this_thread::sleep_for(10ms);
    auto seen = server.seen();
    ASSERT_TRUE(seen.close.has_value()) << tls;
    EXPECT_EQ(seen.close->code, 1013);
    EXPECT_EQ(std::string(seen.close->reason.data(), seen.close->reason.size()), "pcapmux shutdown");
    EXPECT_EQ(seen.messages, (std::vector<std::string>{"text\n", bytes}));
  }
}

TEST_F(WebSocketClientTest, ServersCloseEndsTheRead) {
  WsServer server(WsServer::Mode::CloseAtOnce);
  auto c = WebSocketClient::Dial(bg_, Url("ws", "127.0.0.1", server.Port()));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto m = (*c)->Read(5s);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Kind(), ErrorKind::Closed);
  EXPECT_EQ(m.error().Message(), "websocket: close 1001: going away");
}

// A server that sends its close (or breaks the protocol, which the client
// answers with a close of its own) and then keeps the connection open: the
// closing handshake is held to the write time limit, and the read ends with
// the server's close.
TEST_F(WebSocketClientTest, AClosingHandshakeThePeerNeverEndsEndsTheRead) {
  struct Case {
    const char* name;
    std::optional<std::string> frame;  // none: the close message
  };
  const std::vector<Case> cases = {
      {"close", std::nullopt},
      {"reserved bits", std::string("\xf1\x00", 2)},
  };
  for (const auto& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(fmt::format("{} over {}", c.name, tls ? "wss" : "ws"));
      WsServer server(WsServer::Mode::CloseAndHold, tls ? std::optional(Cert("localhost")) : std::nullopt);
      if (c.frame) server.SendInsteadOfClose(*c.frame);
      WebSocketDialOptions quick;
      quick.write_timeout = 300ms;
      auto ws = WebSocketClient::Dial(bg_, Url(tls ? "wss" : "ws", "localhost", server.Port()), quick);
      ASSERT_TRUE(ws.ok()) << ws.error().Message();
      // Far beyond the limit: a read still waiting then has hung.
      auto m = (*ws)->Read(20s);
      ASSERT_FALSE(m.ok()) << "the read was still waiting";
      if (!c.frame) {
        EXPECT_EQ(m.error().Kind(), ErrorKind::Closed);
        EXPECT_EQ(m.error().Message(), "websocket: close 1001: going away");
      }
      EXPECT_TRUE((*ws)->WriteText("after the close"));
    }
  }
}

// Beast closes the socket at the end of a closing handshake, the server's
// or ours. The number is then free for the next file the process opens,
// and the client's later shutdowns (Shutdown, its destructor) must not
// reach that file.
TEST_F(WebSocketClientTest, AClosedConnectionLeavesFilesOpenedAfterItAlone) {
  for (bool tls : {false, true}) {
    for (bool ours : {false, true}) {
      SCOPED_TRACE(fmt::format("tls {}, our close {}", tls, ours));
      const auto cert = tls ? std::optional(Cert("localhost")) : std::nullopt;
      WsServer server(ours ? WsServer::Mode::Echo : WsServer::Mode::CloseAtOnce, cert);
      auto c = WebSocketClient::Dial(bg_, Url(tls ? "wss" : "ws", "localhost", server.Port()));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      if (ours) {
        ASSERT_FALSE((*c)->Close(1000, "bye"));
      }
      auto m = (*c)->Read(5s);
      ASSERT_FALSE(m.ok());
      ASSERT_EQ(m.error().Kind(), ErrorKind::Closed);

      // Enough new descriptors to take any number that was given back.
      std::vector<std::array<int, 2>> pairs(64);
      for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.data()), 0);
      (*c)->Shutdown();
      c->reset();
      for (const auto& p : pairs) {
        for (int fd : p) {
          char b;
          EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT), -1) << "descriptor " << fd << " was shut down";
          EXPECT_EQ(errno, EAGAIN);
        }
      }
      for (const auto& p : pairs) ::close(p[0]), ::close(p[1]);
    }
  }
}

TEST_F(WebSocketClientTest, CertificateChainAndHostNameAreVerified) {
  struct Case {
    const char* cert;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", "localhost", true},
      {"localhost", "127.0.0.1", true},   // an address against the IP entry
      {"dnsonly", "127.0.0.1", false},    // no IP entry for the address
      {"wrongname", "localhost", false},  // for another host
      {"stranger", "localhost", false},   // an authority nobody trusts
  };
  for (const auto& c : cases) {
    WsServer server(WsServer::Mode::Echo, Cert(c.cert));
    auto ws = WebSocketClient::Dial(bg_, Url("wss", c.host, server.Port()));
    EXPECT_EQ(ws.ok(), c.ok) << c.cert << " as " << c.host;
    if (!c.ok) {
      EXPECT_THAT(ws.error().Message(), HasSubstr("tls handshake with")) << c.cert;
      EXPECT_THAT(ws.error().Message(), HasSubstr("certificate verify failed")) << c.cert;
      EXPECT_EQ(server.seen().handshakes, 0) << c.cert;
    }
  }
  // Without SSL_CERT_FILE the test authority is not trusted at all.
  ::unsetenv("SSL_CERT_FILE");
  WsServer server(WsServer::Mode::Echo, Cert("localhost"));
  auto ws = WebSocketClient::Dial(bg_, Url("wss", "localhost", server.Port()));
  ASSERT_FALSE(ws.ok());
  EXPECT_THAT(ws.error().Message(), HasSubstr("certificate verify failed"));
}

TEST_F(WebSocketClientTest, HandshakeTimeLimit) {
  // Accepts TCP connections in the kernel and never says a word.
  common::testing::SilentListener silent;
  WebSocketDialOptions quick;
  quick.handshake_timeout = 300ms;
  for (const char* scheme : {"ws", "wss"}) {
    auto c = WebSocketClient::Dial(bg_, Url(scheme, "127.0.0.1", silent.port), quick);
    ASSERT_FALSE(c.ok()) << scheme;
    EXPECT_EQ(c.error().Kind(), ErrorKind::Timeout) << scheme;
    EXPECT_THAT(c.error().Message(), HasSubstr("127.0.0.1:" + std::to_string(silent.port) + ": i/o timeout"));
  }
}

TEST_F(WebSocketClientTest, WriteTimeLimit) {
  for (bool tls : {false, true}) {
    WsServer server(WsServer::Mode::StopReading, tls ? std::optional(Cert("localhost")) : std::nullopt);
    WebSocketDialOptions quick;
    quick.write_timeout = 300ms;
    auto c = WebSocketClient::Dial(bg_, Url(tls ? "wss" : "ws", "localhost", server.Port()), quick);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // The socket buffers fill, then a write can no longer finish.
    std::string big(1 << 20, 'x');
    Error err;
    for (int i = 0; i < 256 && !err; ++i) err = (*c)->WriteBinary(big);
    ASSERT_TRUE(err) << tls;
    EXPECT_EQ(err.Kind(), ErrorKind::Timeout) << tls;
    EXPECT_EQ(err.Message(), "write: i/o timeout");
    // The connection is done with.
    EXPECT_TRUE((*c)->WriteText("more"));
    EXPECT_FALSE((*c)->Read(1s).ok());
  }
}

TEST_F(WebSocketClientTest, CancellationEndsABlockedHandshakeAndRead) {
  common::testing::SilentListener silent;
  auto ctx = Context::WithCancel(bg_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  auto c = WebSocketClient::Dial(ctx, Url("wss", "127.0.0.1", silent.port));
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Kind(), ErrorKind::Cancelled);

  for (bool tls : {false, true}) {
    // Waits without a limit for a message that never comes.
    WsServer server(WsServer::Mode::StopReading, tls ? std::optional(Cert("localhost")) : std::nullopt);
    ctx = Context::WithCancel(bg_);
    auto ws = WebSocketClient::Dial(ctx, Url(tls ? "wss" : "ws", "localhost", server.Port()));
    ASSERT_TRUE(ws.ok()) << ws.error().Message();
    std::thread later([&] {
      std::this_thread::sleep_for(50ms);
      ctx->Cancel();
    });
    auto m = (*ws)->Read();
    later.join();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Kind(), ErrorKind::Cancelled);
    EXPECT_EQ((*ws)->WriteText("x").Kind(), ErrorKind::Cancelled);
  }
}

TEST_F(WebSocketClientTest, WakeAndShutdownFromAnotherThread) {
  WsServer server(WsServer::Mode::Echo);
  auto c = WebSocketClient::Dial(bg_, Url("ws", "localhost", server.Port()));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  WebSocketClient& ws = **c;
  // Wake: the read gives none, and the connection goes on.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    ws.Wake();
  });
  auto m = ws.Read();
  waker.join();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_FALSE(m->has_value());
  ASSERT_FALSE(ws.WriteText("still here"));
  EXPECT_EQ(Next(ws).data, "still here");
  // A wait that runs out gives none as well.
  m = ws.Read(50ms);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->has_value());
  // Shutdown ends the read for good.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    ws.Shutdown();
  });
  m = ws.Read();
  stopper.join();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Kind(), ErrorKind::Closed);
  EXPECT_EQ(m.error().Message(), "use of closed network connection");
}

// The peer Zephrin's tests stand in with: Debian's python3-websockets over TLS.
TEST_F(WebSocketClientTest, AgainstPythonWebsockets) {
  std::string script = *dir_ / "server.py";
  std::ofstream(script) << R"(import asyncio, ssl, sys, websockets

async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        await ws.send("hello")
        pong = await ws.ping(b"keep")
        await asyncio.wait_for(pong, 5)
        print("pong", flush=True)
        try:
            async for m in ws:
                await ws.send(m)
        except websockets.ConnectionClosed:
            pass  # a close code other than 1000 and 1001
        print("close", ws.close_code, ws.close_reason, flush=True)
        done.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, 20)

asyncio.run(main())
)";
  auto cert = Cert("localhost");
  std::string cmd = fmt::format("exec {} {} {} {}", DEBIAN_PYTHON, script, cert.cert, cert.key);
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  int port = std::atoi(line);
  ASSERT_GT(port, 0);

  auto c = WebSocketClient::Dial(bg_, Url("wss", "localhost", port, "/ws/pcapdemux/add"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(Next(**c).data, "hello");
  ASSERT_FALSE((*c)->WriteBinary("abc"));
  auto echo = Next(**c);
  EXPECT_TRUE(echo.binary);
  EXPECT_EQ(echo.data, "abc");
  ASSERT_FALSE((*c)->Close(1013, "pcapmux shutdown"));

  std::string rest;
  while (std::fgets(line, sizeof line, out) != nullptr) rest += line;
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(rest, "pong\nclose 1013 pcapmux shutdown\n");
}

}  // namespace
}  // namespace common::http
