// The live feed in-process: its handler behind common/http's server, the
// WebSocket client of common/http as a feed client, and a client that
// shakes hands by hand and then never reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "common/http/server.hpp"
#include "common/http/websocket_client.hpp"
#include "zephrin/feed/rpcap_feed.hpp"
#include "zephrin/testing/log_capture_testing.hpp"
#include "zephrin/types/hwsim.hpp"

namespace zephrin::feed {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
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

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
    serving = std::async(std::launch::async, [this] { return srv.Serve(); });
  }
  void TearDown() override {
    (void)srv.Shutdown(2000ms);
    serving.wait();
    for (int i = 0; i < 200 && rpcapConnectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rpcapConnectionCount(), 0u);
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
  bool waitCount(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (rpcapConnectionCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  common::http::Server srv{handleRPcapWebSocket};
  std::future<common::Error> serving;
  common::ContextPtr ctx = common::Context::Background();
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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(srv.Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string hello =
      "GET /rpcap HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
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
  ::close(fd);
}

}  // namespace
}  // namespace zephrin::feed
