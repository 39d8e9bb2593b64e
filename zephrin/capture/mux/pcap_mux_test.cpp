// The capture multiplexer in-process: the test plays the capture sessions
// (seqpacket listeners at the key's path) and, with Beast, a plain "ws"
// controller that records what arrives, pings included.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/net/listener.hpp"
#include "common/testing/websocket_server_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "zephrin/capture/mux/pcap_mux.hpp"
#include "common/log/handlers.hpp"

namespace zephrin::capture {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

constexpr const char* kKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A controller on 127.0.0.1, one connection at a time, until destroyed
// (common::testing::WebSocketServer), with what it received as bytes.
class Controller {
 public:
  struct Seen {
    int connections = 0;
    int pings = 0;
    std::vector<Bytes> messages;
    std::optional<websocket::close_reason> close;
  };

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  Seen seen() const {
    const auto s = server_.seen();
    Seen out;
    out.connections = s.handshakes;
    out.pings = s.pings;
    for (const auto& m : s.messages) out.messages.emplace_back(m.begin(), m.end());
    out.close = s.close;
    return out;
  }
  bool WaitFor(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds limit = 10s) const {
    return server_.WaitFor([&](const auto&) { return pred(seen()); }, limit);
  }
  // Ends the current connection from the controller's side.
  void Drop() { server_.Drop(); }
  // While refusing, as an address where no controller answers yet.
  void Refuse(bool on) { server_.Refuse(on); }

 private:
  common::testing::WebSocketServer server_{common::testing::WebSocketServer::Mode::Record};
};

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
  }
  void TearDown() override {
    ctx->Cancel();
    EXPECT_TRUE(tasks.WaitFor(10s));
    if (savedLog) common::log::SetDefault(*savedLog);
  }
  // The multiplexer's lines, which go to the default structured logger,
  // until the test ends.
  std::shared_ptr<common::log::StringSink> captureLog() {
    if (!savedLog) savedLog = common::log::Default();
    auto sink = std::make_shared<common::log::StringSink>();
    common::log::SetDefault(common::log::Logger(common::log::NewClassicHandler(sink)));
    return sink;
  }
  void start(std::chrono::milliseconds keepAlive = 20s) {
    PCAPmux::Options o;
    o.socketDir = dir;
    o.keepAlive = keepAlive;
    o.reconnectPause = 200ms;
    mux = std::make_unique<PCAPmux>(ctx, controller.Address(), tasks, o);
    EXPECT_EQ(mux->URL(), "ws://" + controller.Address() + "/ws/pcapdemux/add");
    mux->Start();
  }
  // The test as the capture session of kKey: a listener at its path.
  std::unique_ptr<common::net::UnixListener> session() {
    auto l = common::net::UnixListener::Listen(dir + "/" + kKey + ".sock", common::net::UnlinkStale, SOCK_SEQPACKET);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? std::move(*l) : nullptr;
  }
  std::unique_ptr<common::net::FdConn> accept(common::net::UnixListener& l) {
    auto c = l.Accept(*ctx);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  static void write(common::net::FdConn& c, const Bytes& b) {
    boost::system::error_code ec;
    c.WriteSome(asio::buffer(b), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  bool waitMessages(size_t n) {
    return controller.WaitFor([n](const Controller::Seen& s) { return s.messages.size() >= n; });
  }

  common::testing::TempDir tmp{"zmux-"};
  std::string dir;
  Controller controller;
  common::ContextPtr ctx = common::Context::WithCancel(common::Context::Background());
  common::TaskGroup tasks;
  std::unique_ptr<PCAPmux> mux;
  std::optional<common::log::Logger> savedLog;
  const Bytes key = [] {
    const UUIDBytes b = *uuidBytes(kKey);
    return Bytes(b.begin(), b.end());
  }();
};

TEST(MuxURL, TLSOnlyForPort443) {
  auto ctx = common::Context::WithCancel(common::Context::Background());
  common::TaskGroup tasks;
  const struct {
    std::string controller, url;
  } cases[] = {
      {"localhost:443", "wss://localhost:443/ws/pcapdemux/add"},
      {"[::1]:443", "wss://[::1]:443/ws/pcapdemux/add"},
      {"127.0.0.1:44383", "ws://127.0.0.1:44383/ws/pcapdemux/add"},
      {"localhost:4430", "ws://localhost:4430/ws/pcapdemux/add"},
      {"localhost:8443", "ws://localhost:8443/ws/pcapdemux/add"},
  };
  for (const auto& c : cases) EXPECT_EQ(PCAPmux(ctx, c.controller, tasks).URL(), c.url) << c.controller;
}

TEST_F(MuxTest, KeepAliveAndTheShutdownClose) {
  start(150ms);
  ASSERT_TRUE(controller.WaitFor([](const auto& s) { return s.pings >= 3; })) << "no keep-alive pings";
  EXPECT_EQ(controller.seen().connections, 1);
  ctx->Cancel();
  ASSERT_TRUE(controller.WaitFor([](const auto& s) { return s.close.has_value(); }));
  const auto close = *controller.seen().close;
  EXPECT_EQ(close.code, 1013);
  EXPECT_EQ(std::string(close.reason.data(), close.reason.size()), "pcapmux shutdown");
  EXPECT_TRUE(tasks.WaitFor(5s));
}

TEST_F(MuxTest, StreamsEndsAndReplacedStreams) {
  auto sink = captureLog();
  start();
  auto l = session();
  mux->AddCaptureStream("radiotap", *uuidBytes(kKey));
  auto c = accept(*l);
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitMessages(1));
  write(*c, Bytes(100, 0xab));
  write(*c, Bytes(20000, 0xcd));
  ASSERT_TRUE(waitMessages(3));

  // The session starts again at the same path: the older connection is
  // closed (its stream ends) and the new one starts.
  l->Close();
  auto l2 = session();
  mux->AddCaptureStream("", *uuidBytes(kKey));
  auto c2 = accept(*l2);
  ASSERT_TRUE(c2);
  ASSERT_TRUE(waitMessages(5));
  // A packet of no bytes ends the stream (sessions send none); nothing spins.
  write(*c2, Bytes{});
  ASSERT_TRUE(waitMessages(6));
  std::this_thread::sleep_for(200ms);

  const auto m = controller.seen().messages;
  ASSERT_EQ(m.size(), 6u);
  for (const auto& msg : m) EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 16), key);
  EXPECT_EQ(m[0].size(), 40u);
  EXPECT_EQ(m[0][39], 127);
  EXPECT_EQ(m[1].size(), 132u);
  EXPECT_EQ(m[2].size(), 12288u);
  EXPECT_EQ(Bytes(m[2].begin() + 32, m[2].end()), Bytes(12256, 0xcd));
  // The replaced stream's end and the new start, in either order.
  std::vector<size_t> sizes = {m[3].size(), m[4].size()};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 40}));
  const Bytes& start2 = m[3].size() == 40 ? m[3] : m[4];
  EXPECT_EQ(start2[39], 1);
  EXPECT_EQ(m[5].size(), 16u);
  const std::string text = sink->Contents();
  EXPECT_THAT(text, HasSubstr("WARN Replacing previous stale socket ckey=" + std::string(kKey)));
  EXPECT_THAT(text, HasSubstr("ERROR received error err=EOF"));
}

TEST_F(MuxTest, ReconnectsAndGoesOnWithItsStreams) {
  start();
  auto l = session();
  mux->AddCaptureStream("ieee802_11", *uuidBytes(kKey));
  auto c = accept(*l);
  ASSERT_TRUE(waitMessages(1));
  controller.Drop();
  ASSERT_TRUE(controller.WaitFor([](const auto& s) { return s.connections >= 2; })) << "no reconnection";
  write(*c, Bytes(10, 1));
  ASSERT_TRUE(waitMessages(2));
  EXPECT_EQ(controller.seen().messages[1].size(), 42u);
}

TEST_F(MuxTest, UnreachableControllerHoldsTheStreams) {
  // Nothing listens on port 1: readers wait at the hand-over.
  PCAPmux::Options o;
  o.socketDir = dir;
  o.reconnectPause = 200ms;
  mux = std::make_unique<PCAPmux>(ctx, "127.0.0.1:1", tasks, o);
  mux->Start();
  auto l = session();
  mux->AddCaptureStream("", *uuidBytes(kKey));
  auto c = accept(*l);
  ASSERT_TRUE(c);
  // The session's writes fill the socket and then wait; the stop of the
  // multiplexer ends the readers all the same.
  int written = 0;
  for (; written < 10000; ++written) {
    if (common::WaitFd(*ctx, c->Fd(), POLLOUT, 300ms) != common::WaitResult::Ready) break;
    write(*c, Bytes(100, 2));
  }
  EXPECT_LT(written, 10000);
  ctx->Cancel();
  EXPECT_TRUE(tasks.WaitFor(5s));
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// With the controller away, a stream whose capture is deleted ends at once,
// its reader and descriptors with it, whether its start message waits or a
// packet does; a stream whose capture goes on keeps waiting.
TEST_F(MuxTest, AStreamEndsWithItsCaptureWhileTheControllerIsAway) {
  auto sink = captureLog();
  PCAPmux::Options o;
  o.socketDir = dir;
  o.reconnectPause = 200ms;
  mux = std::make_unique<PCAPmux>(ctx, "127.0.0.1:1", tasks, o);
  (void)ctx->WakeFd();  // made on first use, and kept: the readers wait on it
  mux->Start();
  // What the connection task keeps is there once it has dialled.
  for (int i = 0; i < 500 && sink->Contents().find("dial error") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_THAT(sink->Contents(), HasSubstr("dial error"));
  const size_t fds = openDescriptors();
  constexpr int kStreams = 20;
  struct Capture {
    std::string key;
    std::unique_ptr<common::net::UnixListener> l;
    std::unique_ptr<common::net::FdConn> c;
  };
  std::vector<Capture> captures;
  for (int i = 0; i < kStreams; ++i) {
    Capture cap;
    cap.key = fmt::format("0f1e2d3c-4b5a-6978-8796-{:012x}", i);
    auto l = common::net::UnixListener::Listen(dir + "/" + cap.key + ".sock", common::net::UnlinkStale, SOCK_SEQPACKET);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    cap.l = std::move(*l);
    mux->AddCaptureStream("", *uuidBytes(cap.key));
    cap.c = accept(*cap.l);
    ASSERT_TRUE(cap.c);
    if (i % 2) write(*cap.c, Bytes(100, 3));  // read by its reader once its start message is taken: never
    captures.push_back(std::move(cap));
  }
  ASSERT_EQ(tasks.Count(), 1u + kStreams);

  // All but the last capture are deleted.
  for (int i = 0; i + 1 < kStreams; ++i) {
    captures[i].c.reset();
    captures[i].l->Close();
    mux->EndCaptureStream(*uuidBytes(captures[i].key));
  }
  for (int i = 0; i < 500 && tasks.Count() > 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tasks.Count(), 2u) << "stream readers outlived their captures";
  captures.erase(captures.begin(), captures.end() - 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tasks.Count(), 2u) << "the capture that goes on lost its stream";
  mux->EndCaptureStream(*uuidBytes(captures[0].key));
  captures.clear();
  // The connection task's dials come and go beside them.
  for (int i = 0; i < 500 && (tasks.Count() > 1 || openDescriptors() > fds); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tasks.Count(), 1u);
  EXPECT_LE(openDescriptors(), fds) << "descriptors left behind";
}

// A capture that ends at its own limit while the controller is away keeps
// its stream: once the controller answers, it gets the start message, the
// last frames and the end message, in order.
TEST_F(MuxTest, AStreamWhoseCaptureEndsAtItsLimitWaitsForTheController) {
  auto sink = captureLog();
  controller.Refuse(true);
  start();
  for (int i = 0; i < 500 && sink->Contents().find("dial error") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_THAT(sink->Contents(), HasSubstr("dial error"));
  auto l = session();
  mux->AddCaptureStream("ieee802_11", *uuidBytes(kKey));
  auto c = accept(*l);
  ASSERT_TRUE(c);
  write(*c, Bytes(100, 4));
  write(*c, Bytes(7, 5));
  // The capture's end: its socket closes, nobody deletes it.
  c.reset();
  l->Close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tasks.Count(), 2u) << "the stream was given up";
  controller.Refuse(false);
  ASSERT_TRUE(waitMessages(4)) << sink->Contents();
  const auto seen = controller.seen().messages;
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].size(), 40u);
  EXPECT_EQ(seen[1].size(), 132u);
  EXPECT_EQ(seen[2].size(), 39u);
  EXPECT_EQ(seen[3], key);
  EXPECT_THAT(sink->Contents(), Not(HasSubstr("stream dropped")));
}

}  // namespace
}  // namespace zephrin::capture
