// The live feed in-process: its handler behind common/http's server with
// its fan-out task, the WebSocket client of common/http as a feed client,
// and clients that shake hands by hand and then send frames of their own
// making, or never read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "common/http/server.hpp"
#include "common/http/websocket_client.hpp"
#include "common/testing/read_testing.hpp"
#include "common/testing/wait_testing.hpp"
#include "zephrin/feed/rpcap_feed.hpp"
#include "zephrin/testing/log_capture_testing.hpp"
#include "zephrin/types/hwsim.hpp"

namespace zephrin::feed {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

Bytes message(const std::vector<std::pair<uint16_t, Bytes>>& attrs) {
  Bytes m(types::NL_ATTR_OFFSET, 0);
  m[16] = types::HWSIM_CMD_FRAME;
  for (const auto& [type, payload] : attrs) {
    const uint16_t len = static_cast<uint16_t>(4 + payload.size());
    m.insert(m.end(), {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(type),
                       static_cast<uint8_t>(type >> 8)});
    m.insert(m.end(), payload.begin(), payload.end());
    while (m.size() % 4) m.push_back(0);
  }
  m[0] = static_cast<uint8_t>(m.size());
  m[1] = static_cast<uint8_t>(m.size() >> 8);
  m[2] = static_cast<uint8_t>(m.size() >> 16);
  return m;
}

Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// A client connected by hand that has sent the upgrade request; -1 on
// failure. `rcvbuf` > 0 shrinks its receive buffer first.
int rawClient(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string hello =
      "GET /rpcap HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The header of a masked client frame with `len` payload bytes, and its
// mask (all zero bits, so the payload goes as it is).
std::string frameHeader(uint8_t opcode, bool fin, uint64_t len) {
  std::string h{static_cast<char>((fin ? 0x80 : 0) | opcode)};
  if (len < 126) {
    h.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xffff) {
    h.push_back(static_cast<char>(0x80 | 126));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(len >> (8 * i)));
  }
  h.append(4, '\0');
  return h;
}

// The server's side of a hand-made client: the 101 answer, then one
// (unmasked) frame at a time.
class ServerFrames {
 public:
  explicit ServerFrames(int fd) : fd_(fd) {}
  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };
  // The next frame within `limit`; none when the connection ended first.
  std::optional<Frame> Next(std::chrono::milliseconds limit) {
    const auto until = common::testing::DeadlineIn(limit);
    auto need = [&](size_t n) {
      while (buf_.size() < n) {
        if (common::testing::ReadSome(fd_, buf_, until) <= 0) return false;
      }
      return true;
    };
    if (!answered_) {
      size_t pos;
      while ((pos = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (common::testing::ReadSome(fd_, buf_, until) <= 0) return std::nullopt;
      }
      buf_.erase(0, pos + 4);
      answered_ = true;
    }
    if (!need(2)) return std::nullopt;
    Frame f{static_cast<uint8_t>(buf_[0] & 0x0f), {}};
    uint64_t len = static_cast<uint8_t>(buf_[1]) & 0x7f;
    size_t at = 2;
    if (len == 126 || len == 127) {
      const size_t n = len == 126 ? 2 : 8;
      if (!need(2 + n)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(buf_[2 + i]);
      at += n;
    }
    if (!need(at + len)) return std::nullopt;
    f.payload = buf_.substr(at, len);
    buf_.erase(0, at + len);
    return f;
  }
  // Frames until a close: its code (1005 without one), or -1 when the
  // connection ended first.
  int CloseCode(std::chrono::milliseconds limit) {
    while (auto f = Next(limit)) {
      if (f->opcode != 0x8) continue;
      if (f->payload.size() < 2) return 1005;
      return static_cast<uint8_t>(f->payload[0]) << 8 | static_cast<uint8_t>(f->payload[1]);
    }
    return -1;
  }

 private:
  int fd_;
  std::string buf_;
  bool answered_ = false;
};

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
    serving = std::async(std::launch::async, [this] { return srv.Serve(); });
    startFanout();
  }
  // Starts the feed's task and returns once its loop serves: a client that
  // comes before that is let go at once.
  void startFanout() {
    fanoutCtx = common::Context::WithCancel(common::Context::Background());
    fanout = std::thread([this] { runRPcapFanout(*fanoutCtx); });
    ASSERT_TRUE(common::testing::WaitFor([&] {
      auto probe = client();
      return probe && read(*probe) != "<none>";
    }, 10s)) << "the feed's loop did not open";
    ASSERT_TRUE(waitCount(0));
  }
  void TearDown() override {
    (void)srv.Shutdown(2000ms);
    serving.wait();
    for (int i = 0; i < 200 && rpcapConnectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rpcapConnectionCount(), 0u);
    fanoutCtx->Cancel();
    fanout.join();
  }

  std::unique_ptr<common::http::WebSocketClient> client() {
    auto c = common::http::WebSocketClient::Dial(ctx, "ws://127.0.0.1:" + std::to_string(srv.Port()) + "/rpcap");
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  static std::string read(common::http::WebSocketClient& c) {
    auto m = c.Read(10s);
    if (!m.ok() || !*m) return "<none>";
    return (*m)->data;
  }
  bool waitCount(size_t n, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (rpcapConnectionCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  common::http::Server srv{handleRPcapWebSocket};
  std::future<common::Error> serving;
  common::ContextPtr ctx = common::Context::Background();
  common::ContextPtr fanoutCtx;
  std::thread fanout;
};

TEST_F(Feed, TestRecordThenOneRecordPerBroadcast) {
  auto a = client(), b = client();
  const std::regex test(R"(\{"data":"dGVzdCBmcmFtZSBkYXRh","timestamp":\d+(\.\d+)?,"length":15,"frequency":0,"signal":0,"rate":0\})");
  EXPECT_TRUE(std::regex_match(read(*a), test));
  EXPECT_TRUE(std::regex_match(read(*b), test));
  ASSERT_TRUE(waitCount(2));

  broadcastFrameToRPcapFromNetlink(message({{types::HWSIM_ATTR_FREQ, u32(2437)}}), 1.0);  // no frame: no record
  broadcastFrameToRPcapFromNetlink(
      message({{types::HWSIM_ATTR_FRAME, {0x80, 0, 1, 2}},
               {types::HWSIM_ATTR_SIGNAL, u32(static_cast<uint32_t>(-42))},
               {types::HWSIM_ATTR_FREQ, u32(5180)},
               {types::HWSIM_ATTR_RX_RATE, u32(9)}}),
      1700000000.25);
  broadcastFrameToRPcapFromNetlink(message({{types::HWSIM_ATTR_FRAME, {}}}), 1700000001.5);
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_EQ(read(*c), R"({"data":"gAABAg==","timestamp":1700000000.25,"length":4,"frequency":5180,"signal":-42,"rate":9})");
    EXPECT_EQ(read(*c), R"({"data":"","timestamp":1700000001.5,"length":0,"frequency":2412,"signal":-50,"rate":60})");
  }
  EXPECT_FALSE(a->Close(1000, "bye"));
  EXPECT_TRUE(waitCount(1));
}

TEST_F(Feed, AClientThatStopsReadingIsDroppedAtItsQueueBound) {
  testing::LogCapture log(0);
  // A client that shakes hands and never reads again, with a small window.
  const int fd = rawClient(srv.Port(), 4096);
  ASSERT_GE(fd, 0);
  auto reader = client();
  ASSERT_TRUE(waitCount(2));

  // Broadcasts never wait: the stalled connection's queue overflows, it is
  // closed and removed, and the reading client has every record.
  const Bytes big = message({{types::HWSIM_ATTR_FRAME, Bytes(30000, 0x11)}});
  constexpr int kRecords = 1000;
  int read = 0;
  (void)Feed::read(*reader);  // the test record
  for (int i = 0; i < kRecords; ++i) {
    broadcastFrameToRPcapFromNetlink(big, i);
    if (Feed::read(*reader) != "<none>") ++read;
  }
  EXPECT_EQ(read, kRecords);
  EXPECT_TRUE(waitCount(1));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to send frame to rpcap connection: queue full"));
  // Closed by the feed itself: its failing write is not logged again.
  EXPECT_THAT(log.Text(), Not(HasSubstr("Failed to send frame to rpcap connection: write")));
  ::close(fd);
}

TEST_F(Feed, AWriteThatFailsIsLoggedAndItsConnectionRemoved) {
  testing::LogCapture log(0);
  const int fd = rawClient(srv.Port(), 4096);
  ASSERT_GE(fd, 0);
  auto reader = client();
  ASSERT_TRUE(waitCount(2));
  (void)read(*reader);  // the test record

  // Fewer records than the queue holds, but more bytes than the socket
  // buffers between the feed and a client that does not read: a write waits.
  const Bytes big = message({{types::HWSIM_ATTR_FRAME, Bytes(30000, 0x22)}});
  for (int i = 0; i < 200; ++i) {
    broadcastFrameToRPcapFromNetlink(big, i);
    ASSERT_NE(read(*reader), "<none>") << i;
  }
  // The client goes with unread bytes: its end answers with a reset, and
  // the waiting write fails.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_TRUE(waitCount(1));
  for (int i = 0; i < 500 && log.Text().find("rpcap WebSocket connection closed") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Failed to send frame to rpcap connection: write: "));
  EXPECT_THAT(text, Not(HasSubstr("queue full")));
  // The other client goes on.
  broadcastFrameToRPcapFromNetlink(message({{types::HWSIM_ATTR_FRAME, {1, 2, 3}}}), 5.0);
  EXPECT_EQ(read(*reader), R"({"data":"AQID","timestamp":5,"length":3,"frequency":2412,"signal":-50,"rate":60})");
}

TEST_F(Feed, TheLoopsStopEndsEveryConnectionAndLaterOnesAtOnce) {
  auto a = client(), b = client();
  ASSERT_TRUE(waitCount(2));
  (void)read(*a);  // the test record
  // The stop (the server's) ends the connections, and the task returns.
  fanoutCtx->Cancel();
  fanout.join();
  EXPECT_TRUE(waitCount(0));
  EXPECT_EQ(read(*a), "<none>");
  // Without the loop a new client is let go at once, not left waiting.
  auto late = client();
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(read(*late), "<none>");
  EXPECT_EQ(rpcapConnectionCount(), 0u);
  // Running again, the feed serves again.
  startFanout();
  auto again = client();
  EXPECT_THAT(read(*again), HasSubstr("dGVzdCBmcmFtZSBkYXRh"));
}

TEST_F(Feed, AClientMessagePastFourKiBClosesItsConnectionWith1009) {
  struct Case {
    const char* name;
    std::string frames;  // what the client sends after its upgrade request
    int close;           // the code of the server's close; 0: none, the connection stays
    bool clientCloses;   // the client closes its socket once it has the close
  };
  const std::string kib4(kRPcapMessageLimit, 'a');
  std::string fragmented;  // 5 KiB in 1 KiB fragments
  for (int i = 0; i < 5; ++i) fragmented += frameHeader(i == 0 ? 0x1 : 0x0, i == 4, 1024) + std::string(1024, 'b');
  const Case cases[] = {
      {"4 KiB", frameHeader(0x2, true, kib4.size()) + kib4, 0, true},
      {"4 KiB and a byte", frameHeader(0x2, true, kib4.size() + 1) + kib4 + "a", 1009, true},
      {"5 KiB in fragments", fragmented, 1009, true},
      // Only the header and the start of the payload are sent: the
      // header alone must close it, and a client that then keeps its
      // socket open is let go after the closing handshake's limit.
      {"16 MiB announced", frameHeader(0x2, true, 16u << 20) + std::string(65536, 'c'), 1009, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(0);
    const int fd = rawClient(srv.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitCount(1));
    ASSERT_EQ(::send(fd, c.frames.data(), c.frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.frames.size()));
    ServerFrames frames(fd);
    if (c.close == 0) {
      // Still fed: a record comes after the test record.
      auto test = frames.Next(10s);
      ASSERT_TRUE(test);
      EXPECT_THAT(test->payload, HasSubstr("dGVzdCBmcmFtZSBkYXRh"));
      broadcastFrameToRPcapFromNetlink(message({{types::HWSIM_ATTR_FRAME, {9}}}), 2.0);
      auto rec = frames.Next(10s);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->opcode, 0x1);
      EXPECT_THAT(rec->payload, HasSubstr(R"("data":"CQ==")"));
      const std::string closeFrame = frameHeader(0x8, true, 2) + std::string("\x03\xe8", 2);
      ASSERT_EQ(::send(fd, closeFrame.data(), closeFrame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(closeFrame.size()));
      EXPECT_EQ(frames.CloseCode(10s), 1000);
      ::close(fd);
      EXPECT_TRUE(waitCount(0));
      EXPECT_THAT(log.Text(), Not(HasSubstr("read limit exceeded")));
    } else {
      EXPECT_EQ(frames.CloseCode(10s), c.close);
      if (c.clientCloses) ::close(fd);
      EXPECT_TRUE(waitCount(0, 30s));
      for (int i = 0; i < 500 && log.Text().find("rpcap WebSocket connection closed") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_THAT(log.Text(), HasSubstr("WebSocket error: websocket: read limit exceeded"));
      if (!c.clientCloses) ::close(fd);
    }
  }
}

TEST_F(Feed, AClientThatBreaksTheProtocolAndKeepsItsSocketOpenIsLetGoAtTheClosingLimit) {
  const int fd = rawClient(srv.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(waitCount(1));
  // A client's frame must be masked: Beast answers this one with its close.
  const std::string unmasked = std::string("\x81\x02", 2) + "hi";
  ASSERT_EQ(::send(fd, unmasked.data(), unmasked.size(), MSG_NOSIGNAL), static_cast<ssize_t>(unmasked.size()));
  ServerFrames frames(fd);
  EXPECT_EQ(frames.CloseCode(10s), 1002);
  // The client neither closes nor sends: its slot is given back once the
  // closing handshake's 5 s are up.
  EXPECT_TRUE(waitCount(0, 20s));
  ::close(fd);
}

}  // namespace
}  // namespace zephrin::feed
