// The live frame feed of the real program: feed clients on Debian's
// python3-websockets watch the injections of fake radio sides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "common/testing/read_testing.hpp"
#include "common/text/base64.hpp"
#include "zephrin/testing/capture_peers_testing.hpp"
#include "zephrin/tests/lab_testing.hpp"

namespace zephrin::testing {
namespace {

using namespace std::chrono_literals;
using namespace zephrin::types;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// One feed message as the client received it.
struct Record {
  std::string raw;
  boost::json::object o;
  std::string data() const { return std::string(o.at("data").as_string()); }
  int64_t num(const char* k) const { return o.at(k).to_number<int64_t>(); }
};

std::vector<Record> records(const CapturePeer& c) {
  std::vector<Record> out;
  for (const auto& r : c.Records("msg")) {
    Record rec;
    rec.raw = std::string(r.at("data").as_string());
    rec.o = boost::json::parse(rec.raw).as_object();
    out.push_back(std::move(rec));
  }
  return out;
}

bool isTestRecord(const Record& r) {
  return r.data() == "dGVzdCBmcmFtZSBkYXRh" && r.num("length") == 15 && r.num("frequency") == 0 &&
         r.num("signal") == 0 && r.num("rate") == 0;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A value of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The upgrade request of a hand-made feed client, with `extra` header
// lines and `body` after it.
std::string upgradeRequest(const std::string& extra = "", const std::string& body = "") {
  return "GET /api/v0/wireless/rpcap HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n" + body;
}

class FeedTest : public LabFixture {
 protected:
  // A hand-made client that has sent `request`; its answer's head (and
  // what came with it) in `got`, its status returned (0: none in time).
  int rawClient(const std::string& request, int& fd, std::string& got) {
    fd = common::testing::ConnectLoopback(port, true);
    if (fd < 0) return 0;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    // Generous: the answer must come, not come fast.
    if (!common::testing::ReadUntil(fd, got, "\r\n\r\n", 30s)) return 0;
    return common::testing::ParseHttpAnswer(got).status;
  }

  // Two radios of one lab, a feed client that stops reading after the test
  // record and one that reads.
  struct StalledAndReader {
    FakeRadio& sender;
    FakeRadio& receiver;
    std::unique_ptr<CapturePeer> stalled, reader;
  };
  StalledAndReader stalledAndReader() {
    const std::string lab = RandomUUID();
    FakeRadio& s = radio(lab, RandomUUID(), 0, 0);
    FakeRadio& r = radio(lab, RandomUUID(), 3, 4);
    auto stalled = client("stall");
    return {s, r, std::move(stalled), client()};
  }

  // Sends `n` frames of `size` bytes from `from` to `to`, 50 at a time (the
  // receiver's queue holds 100): every frame must be injected, whatever the
  // feed's clients do.
  void sendInjected(FakeRadio& from, FakeRadio& to, int n, size_t size) {
    for (int i = 0; i < n; i += 50) {
      for (int k = i; k < i + 50; ++k) {
        ASSERT_TRUE(from.SendFrame(HwsimFrameMessage(dot11Frame(0x08, 1, size, static_cast<uint8_t>(k)), 2437)).ok());
      }
      ASSERT_TRUE(to.WaitRequests("injectFrame", static_cast<size_t>(i + 50), kWait))
          << "the forwarding waited for the feed: " << to.Requests("injectFrame").size() << " injections";
    }
  }

  std::unique_ptr<CapturePeer> client(const std::string& plan = "read") {
    auto c = CapturePeer::Feed(tmp.path(), url("/rpcap"), plan);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->WaitRecords("msg", 1, kWait)) << (*c)->Stderr();
    return std::move(*c);
  }
};

TEST_F(FeedTest, EveryInjectionAfterTheTestRecord) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), far = RandomUUID(), near = RandomUUID(), same = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  auto& rfar = radio(lab, far, 100, 0);
  auto& rnear = radio(lab, near, 6, 8);
  auto& rsame = radio(lab, same, 0, 0);

  // No client: injections reach nobody, and nothing is kept for later.
  const Bytes early = dot11Frame(0x08, 1, 40, 7);
  send(rs, HwsimFrameMessage(early, 2437, -30));
  ASSERT_TRUE(rfar.WaitRequests("injectFrame", 1, kWait));

  const double before = nowSeconds();
  std::vector<std::unique_ptr<CapturePeer>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(client());
  for (const auto& c : clients) {
    const auto got = records(*c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(isTestRecord(got[0])) << got[0].raw;
    EXPECT_GE(got[0].o.at("timestamp").to_number<double>(), before - 1);
    EXPECT_TRUE(std::regex_match(got[0].raw, std::regex(R"(\{"data":"dGVzdCBmcmFtZSBkYXRh","timestamp":\d+\.?\d*,"length":15,"frequency":0,"signal":0,"rate":0\})")))
        << got[0].raw;
  }
  EXPECT_TRUE(z->WaitLog("Added rpcap connection, total connections: 3", kWait));

  // With the sender's signal: each receiver's own; with no signal, no
  // frequency and no rate: the defaults.
  const Bytes f1 = dot11Frame(0x08, 1, 100, 1);
  send(rs, HwsimFrameMessage(f1, 2437, -30));
  const Bytes f2 = dot11Frame(0x80, 1, 60, 2);
  send(rs, hwsimMessage({{HWSIM_ATTR_FRAME, f2}}));
  // An empty frame attribute: an empty record. No frame attribute: none.
  send(rs, hwsimMessage({{HWSIM_ATTR_FRAME, {}}, {HWSIM_ATTR_FREQ, u32Bytes(2437)}, {HWSIM_ATTR_RX_RATE, u32Bytes(7)}}));
  send(rs, hwsimMessage({{HWSIM_ATTR_FREQ, u32Bytes(2437)}, {HWSIM_ATTR_SIGNAL, u32Bytes(static_cast<uint32_t>(-20))}}));
  const Bytes last = dot11Frame(0x08, 1, 30, 9);
  send(rs, HwsimFrameMessage(last, 2437));
  for (auto* r : {&rfar, &rnear, &rsame}) ASSERT_TRUE(r->WaitRequests("injectFrame", 6, kWait)) << z->Stderr();

  for (const auto& c : clients) {
    ASSERT_TRUE(c->WaitRecords("msg", 1 + 4 * 3, kWait)) << z->Stderr();
    std::this_thread::sleep_for(200ms);
    const auto got = records(*c);
    ASSERT_EQ(got.size(), 1u + 4 * 3) << "a record for the frame without a frame attribute, or one missing";
    std::vector<int64_t> signals1, signals2;
    for (size_t i = 1; i < got.size(); ++i) {
      const Record& r = got[i];
      EXPECT_TRUE(std::regex_match(r.raw, std::regex(R"(\{"data":"[A-Za-z0-9+/=]*","timestamp":\d+\.?\d*,"length":\d+,"frequency":\d+,"signal":-?\d+,"rate":\d+\})")))
          << r.raw;
      auto bytes = common::text::Base64Decode(r.data());
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(static_cast<int64_t>(bytes->size()), r.num("length"));
      EXPECT_GE(r.o.at("timestamp").to_number<double>(), before);
      // Each receiver's records come in the order of its injections; the
      // receivers interleave.
      if (*bytes == f1) {
        signals1.push_back(r.num("signal"));
        EXPECT_EQ(r.num("frequency"), 2437);
        EXPECT_EQ(r.num("rate"), 60);
      } else if (*bytes == f2) {
        signals2.push_back(r.num("signal"));
        EXPECT_EQ(r.num("frequency"), 2412);
        EXPECT_EQ(r.num("rate"), 60);
      } else if (bytes->empty()) {
        EXPECT_EQ(r.data(), "");
        EXPECT_EQ(r.num("frequency"), 2437);
        EXPECT_EQ(r.num("rate"), 7);
        EXPECT_EQ(r.num("signal"), -50);
      } else {
        EXPECT_EQ(*bytes, last) << r.raw;
        EXPECT_EQ(r.num("signal"), -50);
      }
    }
    // 100 units: -16 dBm; 10 units: 23; the same place: 0.
    EXPECT_THAT(signals1, UnorderedElementsAre(-16, 23, 0));
    EXPECT_THAT(signals2, ElementsAre(-50, -50, -50));
  }
  EXPECT_THAT(z->Stderr(), Not(HasSubstr("Failed to send frame to rpcap connection")));
}

TEST_F(FeedTest, TestRecordComesFirstDuringTraffic) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), r = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  auto& rr = radio(lab, r, 3, 4);
  auto watcher = client();

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread traffic([&] {
    while (!stop) {
      if (rs.SendFrame(HwsimFrameMessage(dot11Frame(0x08, 1, 64, static_cast<uint8_t>(sent)), 2437)).ok()) ++sent;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(rr.WaitRequests("injectFrame", 20, kWait));
  std::vector<std::unique_ptr<CapturePeer>> late;
  for (int i = 0; i < 6; ++i) {
    late.push_back(client());
    ASSERT_TRUE(late.back()->WaitRecords("msg", 3, 20s))
        << "no frames after the test record; " << sent << " sent, " << rr.Requests("injectFrame").size() << " injected";
  }
  stop = true;
  traffic.join();
  for (const auto& c : late) {
    const auto got = records(*c);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(isTestRecord(got[0])) << got[0].raw;
    for (size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(isTestRecord(got[i])) << i;
  }
}

TEST_F(FeedTest, ClientClosesAreLoggedByTheirCode) {
  start();
  auto normal = client("close1000");
  ASSERT_TRUE(normal->WaitRecords("close", 1, kWait));
  ASSERT_TRUE(z->WaitLog("rpcap WebSocket connection closed", kWait));
  auto away = client("close1001");
  ASSERT_TRUE(away->WaitRecords("close", 1, kWait));
  ASSERT_TRUE(z->WaitLog("rpcap WebSocket connection closed", kWait, 2));
  EXPECT_TRUE(z->WaitLog("Removed rpcap connection, total connections: 0", kWait, 2));

  const std::string err = z->Stderr();
  EXPECT_EQ(z->CountLog("WebSocket error: "), 1) << err;
  EXPECT_THAT(err, HasSubstr("WebSocket error: websocket: close 1000: done"));
  EXPECT_EQ(z->CountLog("New rpcap WebSocket connection established"), 2);
  EXPECT_EQ(z->CountLog("Sent test frame to rpcap connection"), 2);
  EXPECT_EQ(z->CountLog("Added rpcap connection, total connections: 1"), 2);
  EXPECT_EQ(normal->Records("close")[0].at("code").to_number<int64_t>(), 1000);

  // A request that is no upgrade gets an error status, and the line.
  const auto a = http("GET", "/rpcap");
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_TRUE(z->WaitLog("Failed to upgrade WebSocket connection: ", kWait));
}

TEST_F(FeedTest, ClientThatStopsReadingIsDroppedAndTheRestGoOn) {
  start();
  auto [rs, rr, stalled, reader] = stalledAndReader();

  // Large records, so the stalled client's buffers fill soon; its queue of
  // 256 then overflows.
  constexpr int kFrames = 1500;
  ASSERT_NO_FATAL_FAILURE(sendInjected(rs, rr, kFrames, 6000));
  ASSERT_TRUE(z->WaitLog("Failed to send frame to rpcap connection: queue full", kWait)) << z->Stderr();
  EXPECT_TRUE(z->WaitLog("Removed rpcap connection, total connections: 1", kWait));
  EXPECT_EQ(z->CountLog("Failed to send frame to rpcap connection: queue full"), 1);
  // The reading client got every record.
  ASSERT_TRUE(reader->WaitRecords("msg", 1 + kFrames, 30s)) << records(*reader).size();
}

TEST_F(FeedTest, AWriteThatFailsIsLoggedAndTheRestGoOn) {
  start();
  auto [rs, rr, stalled, reader] = stalledAndReader();

  // Fewer records than a connection's queue holds, but more bytes than the
  // socket buffers towards a client that does not read: a write waits.
  constexpr int kFrames = 200;
  ASSERT_NO_FATAL_FAILURE(sendInjected(rs, rr, kFrames, 30000));
  ASSERT_TRUE(reader->WaitRecords("msg", 1 + kFrames, 30s)) << records(*reader).size();
  // Killed with unread bytes: its end answers with a reset, and the
  // waiting write fails.
  stalled.reset();
  ASSERT_TRUE(z->WaitLog("Removed rpcap connection, total connections: 1", kWait)) << z->Stderr();
  EXPECT_TRUE(z->WaitLog("Failed to send frame to rpcap connection: write: ", kWait)) << z->Stderr();
  EXPECT_EQ(z->CountLog("Failed to send frame to rpcap connection: "), 1);

  send(rs, HwsimFrameMessage(dot11Frame(0x08, 1, 64, 1), 2437));
  EXPECT_TRUE(reader->WaitRecords("msg", 2 + kFrames, kWait));
}

TEST_F(FeedTest, AClientMessageOf16MiBIsClosedWith1009AndCostsNextToNothing) {
  start();
  auto watcher = client();
  ASSERT_TRUE(z->WaitLog("Added rpcap connection, total connections: 1", kWait));
  const long before = statusKiB(z->pid(), "VmRSS");
  ASSERT_GT(before, 0);
  // From here the peak is measured afresh (5: reset the peak resident set).
  std::ofstream clearRefs("/proc/" + std::to_string(z->pid()) + "/clear_refs");
  const bool reset = static_cast<bool>(clearRefs << "5" << std::flush);
  const long peakBefore = statusKiB(z->pid(), "VmHWM");

  // Two at once: had the feed read them, 32 MiB.
  std::vector<std::unique_ptr<CapturePeer>> big;
  for (int i = 0; i < 2; ++i) big.push_back(client("big"));
  for (const auto& c : big) {
    ASSERT_TRUE(c->WaitRecords("close", 1, 30s)) << c->Stderr();
    EXPECT_EQ(c->Records("close")[0].at("code").to_number<int64_t>(), 1009);
  }
  ASSERT_TRUE(z->WaitLog("Removed rpcap connection, total connections: 1", kWait)) << z->Stderr();
  EXPECT_EQ(z->CountLog("WebSocket error: websocket: read limit exceeded"), 2) << z->Stderr();

  const long peak = statusKiB(z->pid(), "VmHWM");
  // Generous: a few KiB of buffers per connection, against the 16 MiB each
  // would take to read.
  const long growth = peak - (reset ? before : std::max(before, peakBefore));
  EXPECT_LT(growth, 8 * 1024) << "peak " << peak << " KiB, resident before " << before << " KiB";

  // The other client is still fed.
  const std::string lab = RandomUUID(), s = RandomUUID(), r = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  auto& rr = radio(lab, r, 3, 4);
  send(rs, HwsimFrameMessage(dot11Frame(0x08, 1, 64, 1), 2437));
  ASSERT_TRUE(rr.WaitRequests("injectFrame", 1, kWait));
  EXPECT_TRUE(watcher->WaitRecords("msg", 2, kWait));
}

TEST_F(FeedTest, FeedClientsPastTheirCapAreRefusedAndTheAPIStillAnswers) {
  start();
  constexpr size_t kClients = 300;
  std::vector<int> fds;
  std::vector<int> statuses;
  std::string refusal;
  for (size_t i = 0; i < kClients; ++i) {
    int fd = -1;
    std::string got;
    const int status = rawClient(upgradeRequest(), fd, got);
    statuses.push_back(status);
    if (status == 503 && refusal.empty()) {
      common::testing::ReadToEnd(fd, got, 30s);
      refusal = got;
    }
    fds.push_back(fd);
  }
  // The first 256 upgraded, every later one refused.
  for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], i < 256 ? 101 : 503) << "client " << i + 1;
  const auto answer = common::testing::ParseHttpAnswer(refusal);
  EXPECT_EQ(answer.headers.count("connection") ? answer.headers.at("connection") : "", "close") << refusal;
  EXPECT_EQ(answer.body, "{\"text\":\"too many rpcap connections (limit 256)\",\"code\":503}\n") << refusal;
  EXPECT_TRUE(z->WaitLog("Refused rpcap connection: limit of 256 connections reached", kWait, 44));
  EXPECT_EQ(z->CountLog("Refused rpcap connection: limit of 256 connections reached"), 44);
  EXPECT_EQ(z->CountLog("Added rpcap connection, total connections: 257"), 0);

  // The API has connections left.
  const auto clients = http("GET", "/clients");
  EXPECT_EQ(clients.status, 200) << clients.raw;

  // A slot given back is taken again. Every upgraded connection has joined
  // first: a join that came after the removal would take the count it names.
  ASSERT_TRUE(z->WaitLog("Added rpcap connection, total connections: 256", kWait)) << z->Stderr();
  ::close(fds[0]);
  fds[0] = -1;
  ASSERT_TRUE(z->WaitLog("Removed rpcap connection, total connections: 255", kWait)) << z->Stderr();
  int fd = -1;
  std::string got;
  EXPECT_EQ(rawClient(upgradeRequest(), fd, got), 101) << got;
  fds.push_back(fd);
  for (int f : fds)
    if (f >= 0) ::close(f);
  EXPECT_TRUE(z->WaitLog("Removed rpcap connection, total connections: 0", 30s)) << z->Stderr();
}

TEST_F(FeedTest, AnUpgradeThatCarriesABodyIsAnswered) {
  start();
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"10 bytes", upgradeRequest("Content-Length: 10\r\n", "0123456789")},
      {"chunked", upgradeRequest("Transfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n0\r\n\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    std::string got;
    EXPECT_EQ(rawClient(c.request, fd, got), 101) << got;
    // The body is not taken for a message: the test record follows.
    EXPECT_TRUE(common::testing::ReadUntil(fd, got, "dGVzdCBmcmFtZSBkYXRh", 30s)) << got;
    ::close(fd);
  }
  // Both are removed; the second may have joined before the first left.
  EXPECT_TRUE(z->WaitLog("Removed rpcap connection, total connections: ", 30s, 2)) << z->Stderr();
  EXPECT_TRUE(z->WaitLog("Removed rpcap connection, total connections: 0", 30s, 1)) << z->Stderr();
}

}  // namespace
}  // namespace zephrin::testing
