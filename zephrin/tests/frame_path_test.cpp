// The frame path as the radio sides meet it: the real zephrin program, fake
// radio sides in a private discovery directory, node positions in the
// program's test database.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/testing/wait_testing.hpp"
#include "common/text/base64.hpp"
#include "zephrin/database/database_manager.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"
#include "zephrin/testing/raw_radio_testing.hpp"
#include "zephrin/testing/test_database_testing.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"
#include "zephrin/tests/lab_testing.hpp"
#include "zephrin/types/hwsim.hpp"

namespace zephrin::testing {
namespace {

using namespace std::chrono_literals;
using namespace zephrin::types;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 10s;
// Long enough for a poll that was not answered to run out (10 s) and for the
// next tick of the polling (10 s) to poll again.
constexpr auto kPollWait = 40s;

struct Injected {
  Bytes message;
  std::vector<int32_t> signals;  // every HWSIM_ATTR_SIGNAL of length 8 or more, in order
  Bytes frame;                   // the HWSIM_ATTR_FRAME payload
};

// Decoded independently of the program's own codec.
Injected decodeInjected(const Received& r) {
  Injected out;
  if (!r.params.is_string()) return out;
  auto b = common::text::Base64Decode(std::string_view(r.params.get_string()));
  if (!b) return out;
  out.message = *b;
  const Bytes& m = out.message;
  size_t off = NL_ATTR_OFFSET;
  while (off + 4 <= m.size()) {
    const uint16_t len = static_cast<uint16_t>(m[off] | (m[off + 1] << 8));
    const uint16_t type = static_cast<uint16_t>(m[off + 2] | (m[off + 3] << 8));
    if (len < 4 || off + len > m.size()) break;
    if (type == HWSIM_ATTR_SIGNAL && len >= 8)
      out.signals.push_back(static_cast<int32_t>(m[off + 4] | (m[off + 5] << 8) | (m[off + 6] << 16) |
                                                 (static_cast<uint32_t>(m[off + 7]) << 24)));
    if (type == HWSIM_ATTR_FRAME) out.frame.assign(m.begin() + static_cast<long>(off) + 4, m.begin() + static_cast<long>(off + len));
    off += (len + 3u) & ~3u;
  }
  return out;
}

std::vector<Injected> injected(const FakeRadio& r) {
  std::vector<Injected> out;
  for (const auto& req : r.Requests("injectFrame")) out.push_back(decodeInjected(req));
  return out;
}

// An 802.11 frame whose bytes say which it is.
Bytes frameBytes(uint32_t n) {
  return {0x08, 0x02, 0x00, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xaa, 0xbb};
}

// One interface on channel 6 (2.4 GHz).
constexpr const char* k24GHz = kChannel6;

// A radio side whose interface is on channel 6.
FakeRadio::Options on24GHz() {
  FakeRadio::Options o;
  o.wireless_info = k24GHz;
  return o;
}

class FramePathTest : public LabFixture {
 protected:
  // The program with the test database, at verbosity 5.
  void start() {
    ZephrinProcess::Options o;
    o.args = args();
    o.argv0 = argv0;
    startWith(std::move(o));
  }

  // A radio of `lab` at (x, y); its socket appears while the program runs.
  FakeRadio& radio(const std::string& lab, const std::string& node, double x, double y,
                   FakeRadio::Options o = on24GHz()) {
    return addRadio(lab, node, x, y, o);
  }

  // Connected, MAC asked for, and (unless told otherwise) its first
  // wireless poll answered and taken in.
  void attach(FakeRadio& r, const std::string& node, bool wait_ready = true) {
    ASSERT_TRUE(r.WaitConnections(1, kWait)) << z->Stderr();
    ASSERT_TRUE(r.MacRequest(1).ok());
    if (wait_ready) {
      ASSERT_TRUE(waitWirelessInfo(node)) << z->Stderr();
    }
  }

  // The program has logged the node's first wireless poll.
  bool waitWirelessInfo(const std::string& node, std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string err = z->Stderr();
      size_t pos = 0;
      while ((pos = err.find("Received wireless info from client ", pos)) != std::string::npos) {
        const size_t eol = err.find('\n', pos);
        if (err.substr(pos, eol - pos).find("(" + node + ")") != std::string::npos) return true;
        pos = eol;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A radio side driven by hand, of `lab` at (x, y), with the program's
  // connection taken; none (and a failure) when it was not dialled.
  std::unique_ptr<RawRadio> rawRadio(const std::string& lab, const std::string& node, double x, double y) {
    rows.Put(node, x, y);
    std::filesystem::create_directories(disc + "/" + lab);
    auto made = RawRadio::Listen(disc + "/" + lab + "/" + node + ".sock");
    if (!made.ok()) {
      ADD_FAILURE() << made.error().Message();
      return nullptr;
    }
    if (auto err = (*made)->Accept(kWait)) {
      ADD_FAILURE() << err.Message() << "\n" << z->Stderr();
      return nullptr;
    }
    return std::move(*made);
  }

  void send(FakeRadio& r, uint32_t n, uint32_t freq = 2437, std::optional<int32_t> signal = std::nullopt) {
    auto res = r.SendFrame(HwsimFrameMessage(frameBytes(n), freq, signal));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(boost::json::serialize(*res), R"({"status":"received"})");
  }

};

TEST_F(FramePathTest, FrameReachesTheLabsReadyRadiosWithTheSignalOfTheirDistance) {
  start();
  const std::string lab = RandomUUID(), other = RandomUUID();
  const std::string s = RandomUUID(), far = RandomUUID(), near = RandomUUID(), same = RandomUUID(), fiveG = RandomUUID(), noMac = RandomUUID(), stranger = RandomUUID();
  FakeRadio::Options two4;
  two4.wireless_info = k24GHz;
  FakeRadio::Options five;
  five.wireless_info = R"j({"interfaces":[{"name":"wlan0","channel":"36 (5180 MHz)"}]})j";
  auto& rs = radio(lab, s, 0, 0, two4);
  auto& rfar = radio(lab, far, 100, 0, two4);
  auto& rnear = radio(lab, near, 6, 8, two4);
  auto& rsame = radio(lab, same, 0, 0, two4);
  auto& r5 = radio(lab, fiveG, 1, 0, five);
  auto& rnomac = radio(lab, noMac, 1, 1, two4);
  auto& rother = radio(other, stranger, 0, 0, two4);
  for (auto [r, node] : std::vector<std::pair<FakeRadio*, std::string>>{
           {&rs, s}, {&rfar, far}, {&rnear, near}, {&rsame, same}, {&r5, fiveG}, {&rother, stranger}})
    attach(*r, node);
  ASSERT_TRUE(rnomac.WaitConnections(1, kWait));

  send(rs, 1, 2437, -30);
  send(rs, 2, 2437);
  ASSERT_TRUE(rfar.WaitRequests("injectFrame", 2, kWait)) << z->Stderr();
  ASSERT_TRUE(rnear.WaitRequests("injectFrame", 2, kWait));
  ASSERT_TRUE(rsame.WaitRequests("injectFrame", 2, kWait));

  // 100 grid units: -16 dBm in every signal attribute, the rewritten one and
  // the one appended; a frame without a signal gets only the appended one.
  auto f = injected(rfar);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_THAT(f[0].signals, ::testing::ElementsAre(-16, -16));
  EXPECT_THAT(f[1].signals, ::testing::ElementsAre(-16));
  EXPECT_EQ(f[0].frame, frameBytes(1));
  EXPECT_EQ(f[1].frame, frameBytes(2));
  EXPECT_THAT(injected(rnear)[0].signals, ::testing::ElementsAre(23, 23));  // 10 units (6, 8)
  EXPECT_THAT(injected(rsame)[0].signals, ::testing::ElementsAre(0, 0));    // same place: the signal at 1 m

  // A frame on 5180 MHz reaches only the radio on that channel.
  send(rs, 3, 5180);
  ASSERT_TRUE(r5.WaitRequests("injectFrame", 1, kWait));
  EXPECT_EQ(injected(r5)[0].frame, frameBytes(3));
  EXPECT_THAT(injected(r5)[0].signals, ::testing::ElementsAre(63));  // 1 unit: above the 1 m signal
  ASSERT_TRUE(z->WaitLog("Dropping frame to " + far + ": frequency 5180 MHz not supported by client", kWait));

  // Let anything misrouted arrive before looking for it.
  send(rs, 4, 2437);
  ASSERT_TRUE(rfar.WaitRequests("injectFrame", 3, kWait));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(injected(rfar).size(), 3u);
  EXPECT_EQ(injected(r5).size(), 1u);
  EXPECT_EQ(injected(rother).size(), 0u) << "a radio of another lab got a frame";
  EXPECT_EQ(injected(rnomac).size(), 0u) << "a radio that never asked for its MAC got a frame";
  EXPECT_EQ(injected(rs).size(), 0u) << "the sender got its own frame";
}

TEST_F(FramePathTest, FramesWaitForTheFirstPollUpToTheQueue) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), late = RandomUUID();
  FakeRadio::Options silent;
  silent.wireless_info = k24GHz;
  silent.answer_wireless_info = false;
  auto& rs = radio(lab, s, 0, 0);
  auto& rlate = radio(lab, late, 3, 4, silent);
  attach(rs, s);
  attach(rlate, late, /*wait_ready=*/false);
  ASSERT_TRUE(rlate.WaitRequests("getWirelessInfo", 1, kWait));

  for (uint32_t n = 0; n < 130; ++n) send(rs, n);
  // The 30 frames beyond the queue's 100 are dropped for this radio.
  EXPECT_TRUE(z->WaitLog("(" + late + "), dropping frame", kWait, 30)) << z->Stderr();
  EXPECT_EQ(injected(rlate).size(), 0u);

  // The unanswered poll runs out after 10 s; the next tick polls again, and
  // this time the radio answers.
  FakeRadio::Options answering = silent;
  answering.answer_wireless_info = true;
  rlate.SetOptions(answering);
  ASSERT_TRUE(z->WaitLog("(" + late + "): context deadline exceeded", kPollWait)) << z->Stderr();
  ASSERT_TRUE(rlate.WaitRequests("injectFrame", 100, kPollWait)) << z->Stderr();
  // The tick that came while the first call still waited did not add a
  // second one: one call per session at a time.
  EXPECT_TRUE(z->CountLog("(" + late + "): previous getWirelessInfo call still waiting, skipping this poll") >= 1);
  EXPECT_EQ(rlate.Requests("getWirelessInfo").size(), 2u);
  std::this_thread::sleep_for(300ms);
  const auto got = injected(rlate);
  ASSERT_EQ(got.size(), 100u);
  for (uint32_t n = 0; n < 100; ++n) EXPECT_EQ(got[n].frame, frameBytes(n)) << n;
  EXPECT_THAT(got[0].signals, ::testing::ElementsAre(35));  // 5 units
  EXPECT_EQ(z->CountLog("(" + late + "), dropping frame"), 30);

  // Ready now: the next frame goes straight through.
  send(rs, 500);
  ASSERT_TRUE(rlate.WaitRequests("injectFrame", 101, kWait));
}

TEST_F(FramePathTest, ReceiverThatRefusesAnInjectionGetsNoMoreFrames) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), ok = RandomUUID(), bad = RandomUUID(), gone = RandomUUID();
  FakeRadio::Options refusing = on24GHz();
  refusing.inject = FakeRadio::Inject::Error;
  FakeRadio::Options closing = on24GHz();
  closing.inject = FakeRadio::Inject::Close;
  auto& rs = radio(lab, s, 0, 0);
  auto& rok = radio(lab, ok, 10, 0);
  auto& rbad = radio(lab, bad, 20, 0, refusing);
  auto& rgone = radio(lab, gone, 30, 0, closing);
  attach(rs, s);
  attach(rok, ok);
  attach(rbad, bad);
  attach(rgone, gone);

  send(rs, 1);
  ASSERT_TRUE(rbad.WaitRequests("injectFrame", 1, kWait));
  ASSERT_TRUE(z->WaitLog("(nodeid: " + bad + "): radio refused the frame", kWait)) << z->Stderr();
  ASSERT_TRUE(rgone.WaitRequests("injectFrame", 1, kWait));
  for (uint32_t n = 2; n <= 4; ++n) send(rs, n);
  ASSERT_TRUE(rok.WaitRequests("injectFrame", 4, kWait));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(injected(rok).size(), 4u);
  EXPECT_EQ(injected(rbad).size(), 1u) << "an inactive receiver got another frame";
  EXPECT_EQ(injected(rgone).size(), 1u);
}

TEST_F(FramePathTest, SlowReceiverDropsOnlyItsOwnFramesAndStaysActive) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), fast = RandomUUID(), slow = RandomUUID();
  FakeRadio::Options ignoring = on24GHz();
  ignoring.inject = FakeRadio::Inject::Ignore;
  auto& rs = radio(lab, s, 0, 0);
  auto& rfast = radio(lab, fast, 10, 0);
  auto& rslow = radio(lab, slow, 20, 0, ignoring);
  attach(rs, s);
  attach(rfast, fast);
  attach(rslow, slow);

  for (uint32_t n = 0; n < 150; ++n) send(rs, n);
  // The fast radio gets every frame while the slow one's first injection
  // still waits for its answer.
  ASSERT_TRUE(rfast.WaitRequests("injectFrame", 150, kWait));
  EXPECT_EQ(injected(rslow).size(), 1u);
  // One frame in hand, 100 in the queue, 49 dropped, for the slow radio only.
  ASSERT_TRUE(z->WaitLog("(" + slow + "), dropping frame", kWait, 49));
  EXPECT_EQ(z->CountLog("(" + slow + "), dropping frame"), 49);
  EXPECT_EQ(z->CountLog("(" + fast + "), dropping frame"), 0);

  // After its 5 s limit the call counts as a timeout: the radio stays active
  // and gets the next frame.
  ASSERT_TRUE(z->WaitLog("(nodeid: " + slow + "): context deadline exceeded", kWait)) << z->Stderr();
  ASSERT_TRUE(rslow.WaitRequests("injectFrame", 2, kWait));
  EXPECT_EQ(injected(rslow)[1].frame, frameBytes(1));
}

TEST_F(FramePathTest, PushedWirelessDumpDecidesWhichChannelsARadioHears) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), r = RandomUUID();
  FakeRadio::Options two4;
  two4.wireless_info = k24GHz;
  auto& rs = radio(lab, s, 0, 0);
  auto& rr = radio(lab, r, 10, 0, two4);
  attach(rs, s);
  attach(rr, r);

  send(rs, 1, 5180);
  ASSERT_TRUE(z->WaitLog("Dropping frame to " + r + ": frequency 5180 MHz not supported by client", kWait));

  // The radio reports its interface on channel 36 as a wireless dump.
  const auto attr = [](uint16_t type, const Bytes& payload) {
    Bytes b = {static_cast<uint8_t>(4 + payload.size()), static_cast<uint8_t>((4 + payload.size()) >> 8),
               static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4) b.push_back(0);
    return b;
  };
  const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end() + 1); };
  Bytes iface = attr(1, text("wlan0"));
  const Bytes ch = attr(5, text("36 (5180 MHz)"));
  iface.insert(iface.end(), ch.begin(), ch.end());
  Bytes m(20, 0);
  m[16] = 2;
  const Bytes dump = attr(1, attr(1, iface));
  m.insert(m.end(), dump.begin(), dump.end());
  m[0] = static_cast<uint8_t>(m.size());
  auto res = rr.WirelessDump(m);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(boost::json::serialize(*res), R"({"status":"processed"})");

  send(rs, 2, 5180);
  ASSERT_TRUE(rr.WaitRequests("injectFrame", 1, kWait)) << z->Stderr();
  EXPECT_EQ(injected(rr)[0].frame, frameBytes(2));
}

TEST_F(FramePathTest, PositionsAreRefreshedFromTheDatabase) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), r = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  auto& rr = radio(lab, r, 100, 0);
  attach(rs, s);
  attach(rr, r);
  send(rs, 1);
  ASSERT_TRUE(rr.WaitRequests("injectFrame", 1, kWait));
  EXPECT_THAT(injected(rr)[0].signals, ::testing::ElementsAre(-16));

  rows.Put(r, 10, 0);
  ASSERT_TRUE(z->WaitLog("(" + r + "): (100.00, 0.00) -> (10.00, 0.00)", 25s)) << z->Stderr();
  send(rs, 2);
  ASSERT_TRUE(rr.WaitRequests("injectFrame", 2, kWait));
  EXPECT_THAT(injected(rr)[1].signals, ::testing::ElementsAre(23));
}

// A lab of 100 nodes whose radio sides all make their sockets at once: each
// socket gets its own pause after its creation event, so all are dialled,
// polled and carry frames both ways.
TEST_F(FramePathTest, HundredSocketsMadeAtOnceAreAllDialledPolledAndCarryFrames) {
  constexpr int kRadios = 100;
  start();
  const std::string lab = RandomUUID();
  std::filesystem::create_directories(disc + "/" + lab);
  ASSERT_TRUE(z->WaitLog("Filesystem event: CREATE " + disc + "/" + lab + "\n", kWait)) << z->Stderr();
  std::vector<std::string> nodes;
  for (int i = 0; i < kRadios; ++i) {
    nodes.push_back(RandomUUID());
    rows.Put(nodes.back(), 0, 0);
  }
  const auto made = std::chrono::steady_clock::now();
  std::vector<FakeRadio*> rs;
  for (const auto& node : nodes) {
    auto r = FakeRadio::Listen(disc + "/" + lab + "/" + node + ".sock", on24GHz());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    radios.push_back(std::move(*r));
    rs.push_back(radios.back().get());
  }
  const auto allMade = std::chrono::steady_clock::now();
  for (auto* r : rs) ASSERT_TRUE(r->WaitConnections(1, 30s)) << r->Path() << "\n" << z->Stderr();
  const auto dialled = std::chrono::steady_clock::now();
  for (auto* r : rs) ASSERT_TRUE(r->WaitRequests("getWirelessInfo", 1, 30s)) << r->Path();
  const auto polled = std::chrono::steady_clock::now();
  // For the record, not asserted: how long the last of them waited.
  const auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("%d sockets made in %lld ms; all dialled %lld ms and all polled %lld ms after the last was made\n",
              kRadios, ms(allMade - made), ms(dialled - allMade), ms(polled - allMade));
  for (auto* r : rs) ASSERT_TRUE(r->MacRequest(1).ok()) << r->Path();
  ASSERT_TRUE(z->WaitLog("Received wireless info from client ", 30s, kRadios)) << z->Stderr();

  // One frame from the first reaches the 99 others; one from each of them
  // reaches the first.
  send(*rs[0], 0);
  for (int i = 1; i < kRadios; ++i) {
    ASSERT_TRUE(rs[i]->WaitRequests("injectFrame", 1, kWait)) << rs[i]->Path();
    EXPECT_EQ(injected(*rs[i])[0].frame, frameBytes(0));
  }
  for (int i = 1; i < kRadios; ++i) send(*rs[i], static_cast<uint32_t>(i));
  ASSERT_TRUE(rs[0]->WaitRequests("injectFrame", kRadios - 1, kWait)) << z->Stderr();
  std::set<Bytes> got, want;
  for (const auto& f : injected(*rs[0])) got.insert(f.frame);
  for (int i = 1; i < kRadios; ++i) want.insert(frameBytes(static_cast<uint32_t>(i)));
  EXPECT_EQ(got, want);
  for (auto* r : rs) EXPECT_EQ(r->Connections(), 1) << r->Path();
  EXPECT_EQ(z->CountLog("Failed to connect to socket"), 0);
}

// The program with the radio connections' send buffers shrunk to a few KiB
// (its test seam): one injection of a 64 KiB frame never fits at once.
class SmallBufferTest : public FramePathTest {
 protected:
  void start() {
    ZephrinProcess::Options o;
    o.args = args("127.0.0.1:0", "2");
    o.argv0 = argv0;
    o.extra_env = {"ZEPHRIN_RADIO_SNDBUF=16384"};
    startWith(std::move(o));
  }
};

TEST_F(SmallBufferTest, ARadioThatReadsOnlyAfterItsWritesKeepsItsSessionAndSeesEveryIdInOrder) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), p = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  attach(rs, s, /*wait_ready=*/false);
  ASSERT_TRUE(waitReady(s)) << z->Stderr();
  auto made = rawRadio(lab, p, 10, 0);
  ASSERT_TRUE(made);
  RawRadio& rp = *made;

  // The other radio sends 64 KiB frames without pause: injections for the
  // pipelining one are always waiting.
  const Bytes big = HwsimFrameMessage(dot11Frame(0x08, 1, 65000), 2437);
  struct Sender {
    std::atomic<bool> stop{false};
    std::thread thread;
    void Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
    ~Sender() { Join(); }
  } sender;
  sender.thread = std::thread([&] {
    while (!sender.stop) (void)rs.SendFrame(big);
  });

  // Each round it writes its answers to what the program asked in the last
  // round, then a burst of "sendFrame" calls of 64 KiB frames, and only then
  // reads, until its calls are answered. The program writes the next
  // injection as the answer to the last is read, while this radio writes.
  const std::string frameParams = "\"" + common::text::Base64Encode(HwsimFrameMessage(dot11Frame(0x08, 2, 65000), 2437)) + "\"";
  // At least kRounds rounds, and more (up to kMaxRounds) until half as many
  // injections have come: on a loaded host the sender gets fewer frames out.
  constexpr int kRounds = 30, kMaxRounds = 300, kBurst = 16;
  std::vector<uint64_t> ids;  // of the program's calls, in the order read
  size_t injections = 0;
  std::string answers;
  uint64_t ours = 1000;
  for (int round = 0; round < kMaxRounds && (round < kRounds || injections < kRounds / 2); ++round) {
    std::string out = answers;
    answers.clear();
    size_t expect = kBurst;
    if (round == 0) {
      out += RawRadio::Framed(fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"macRequest","params":{{}}}})", ours++));
      ++expect;
    }
    for (int i = 0; i < kBurst; ++i)
      out += RawRadio::Framed(fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"sendFrame","params":{}}})", ours++, frameParams));
    auto err = rp.Write(out);
    ASSERT_FALSE(err) << "round " << round << ": " << err.Message() << "\n" << z->Stderr();
    for (size_t got = 0; got < expect;) {
      auto text = rp.Read(kWait);
      ASSERT_TRUE(text.ok()) << "round " << round << ": " << text.error().Message() << "\n" << z->Stderr();
      const auto v = boost::json::parse(*text).as_object();
      if (!v.contains("method")) {
        EXPECT_FALSE(v.contains("error")) << *text;
        ++got;
        continue;
      }
      const uint64_t id = v.at("id").to_number<uint64_t>();
      ids.push_back(id);
      const std::string method(v.at("method").as_string());
      if (method == "injectFrame") {
        ++injections;
        answers += RawRadio::Framed(fmt::format(R"({{"id":{},"result":{{"status":"injected"}},"jsonrpc":"2.0"}})", id));
      } else if (method == "getWirelessInfo") {
        answers += RawRadio::Framed(fmt::format(R"({{"id":{},"result":{},"jsonrpc":"2.0"}})", id, k24GHz));
      } else {
        ADD_FAILURE() << "unexpected call " << *text;
      }
    }
  }
  sender.Join();
  ASSERT_FALSE(rp.Write(answers));

  // Its session stood: every injection was answered, none ended with the
  // connection, and the ids went 0, 1, 2, ...
  EXPECT_GE(injections, static_cast<size_t>(kRounds / 2));
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i) << "call " << i << " of " << ids.size();
  EXPECT_EQ(z->CountLog("disconnected: " + p), 0) << z->Stderr();
  EXPECT_EQ(z->CountLog("(nodeid: " + p + "): ending session"), 0);
  const std::string log = z->Stderr();
  size_t at = 0;
  const std::string failed = "Error calling injectFrame RPC on client ";
  while ((at = log.find(failed, at)) != std::string::npos) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find(p) != std::string::npos) {
      EXPECT_NE(line.find("context deadline exceeded"), std::string::npos) << line;
    }
    at += failed.size();
  }
  EXPECT_FALSE(rp.SeesEnd(200ms));
}

// A radio side that answers its first poll and then never reads again: its
// socket fills with the first injection that does not fit.
void stallAfterFirstPoll(RawRadio& r) {
  ASSERT_FALSE(r.Write(RawRadio::Framed(R"({"id":1,"jsonrpc":"2.0","method":"macRequest","params":{}})")));
  for (;;) {
    auto text = r.Read(kWait);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    const auto v = boost::json::parse(*text).as_object();
    if (v.contains("method") && v.at("method").as_string() == "getWirelessInfo") {
      ASSERT_FALSE(r.Write(RawRadio::Framed(
          fmt::format(R"({{"id":{},"result":{},"jsonrpc":"2.0"}})", v.at("id").to_number<uint64_t>(), k24GHz))));
      return;
    }
  }
}

TEST_F(SmallBufferTest, AReceiverWhoseSocketFillsHoldsUpOnlyItsOwnInjections) {
  start();
  const std::string lab = RandomUUID(), s = RandomUUID(), fast = RandomUUID(), stuck = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  auto& rfast = radio(lab, fast, 10, 0);
  attach(rs, s, /*wait_ready=*/false);
  attach(rfast, fast, /*wait_ready=*/false);
  ASSERT_TRUE(waitReady(s)) << z->Stderr();
  ASSERT_TRUE(waitReady(fast)) << z->Stderr();
  auto made = rawRadio(lab, stuck, 20, 0);
  ASSERT_TRUE(made);
  RawRadio& rstuck = *made;
  stallAfterFirstPoll(rstuck);
  ASSERT_TRUE(waitReady(stuck)) << z->Stderr();

  // 64 KiB frames: the stuck radio's first injection already finds its
  // socket full, and every one after it waits there for its 5 s.
  constexpr uint32_t kFrames = 120;
  for (uint32_t n = 0; n < kFrames; ++n) {
    auto res = rs.SendFrame(HwsimFrameMessage(dot11Frame(0x08, static_cast<uint8_t>(n), 65000), 2437));
    ASSERT_TRUE(res.ok()) << "frame " << n << ": " << res.error().Message();
  }
  // The sender and the other receiver go on as if it were not there.
  ASSERT_TRUE(rfast.WaitRequests("injectFrame", kFrames, kWait)) << z->Stderr();
  ASSERT_TRUE(rs.Ping().ok());
  EXPECT_EQ(z->CountLog("(" + fast + "), dropping frame"), 0);
  // Its own frames wait: one in its socket, 100 in its queue, the rest
  // dropped (one more taken for each 5 s limit that ran out meanwhile).
  EXPECT_GE(z->CountLog("(" + stuck + "), dropping frame"), 10);
  // It keeps its session: a write that cannot finish is only a timeout.
  EXPECT_EQ(z->CountLog("disconnected: " + stuck), 0) << z->Stderr();
}

TEST_F(FramePathTest, ARadioFloodingRequestsDoesNotHoldUpAnotherRadiosInjections) {
  start();
  const std::string lab = RandomUUID(), other = RandomUUID(), s = RandomUUID(), r = RandomUUID(),
                    f = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  auto& rr = radio(lab, r, 10, 0);
  attach(rs, s);
  attach(rr, r);
  // Of another lab, so that only its requests, not frames, are extra work.
  auto made = rawRadio(other, f, 0, 0);
  ASSERT_TRUE(made);
  RawRadio& rf = *made;

  // Pings without pause, in bursts of 256, their answers read as they come.
  // Neither thread waits for long: a write gives up once nothing has gone
  // for 200 ms, a read after 1 s.
  struct Flood {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answers{0};
    std::thread writer, reader;
    void Join() {
      stop = true;
      if (writer.joinable()) writer.join();
      if (reader.joinable()) reader.join();
    }
    ~Flood() { Join(); }
  } flood;
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += RawRadio::Framed(R"({"id":7,"jsonrpc":"2.0","method":"ping"})");
  flood.writer = std::thread([&] {
    while (!flood.stop && rf.WriteUntilStalled(burst, 1, 200ms) == burst.size()) {
    }
  });
  flood.reader = std::thread([&] {
    while (!flood.stop && rf.Read(1000ms).ok()) ++flood.answers;
  });
  ASSERT_TRUE(common::testing::WaitFor([&] { return flood.answers.load() > 1000; }, kWait)) << z->Stderr();

  // One frame at a time: from its "sendFrame" to the receiver's injection.
  constexpr int kFrames = 100;
  const uint64_t before = flood.answers.load();
  std::vector<double> ms;
  for (int n = 0; n < kFrames; ++n) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = rs.SendFrame(HwsimFrameMessage(frameBytes(static_cast<uint32_t>(n)), 2437));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    ASSERT_TRUE(rr.WaitRequests("injectFrame", static_cast<size_t>(n + 1), kWait))
        << "frame " << n << " not injected\n" << z->Stderr();
    const auto at = rr.Requests("injectFrame").at(static_cast<size_t>(n)).at;
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  const uint64_t flooded = flood.answers.load() - before;
  flood.Join();
  std::sort(ms.begin(), ms.end());
  // The flood kept going all along: pings beside every frame (how many a
  // frame depends on the host's load: 7 to 20 and more were seen).
  EXPECT_GT(flooded, 2u * kFrames);
  // Starved, a frame would wait for the flood's requests: hundreds of
  // milliseconds and more. A loaded test host gets some slack.
  EXPECT_LT(ms[kFrames / 2], 20.0) << "median of " << kFrames << "; max " << ms.back();
  EXPECT_LT(ms[kFrames * 9 / 10], 100.0) << "90th of " << kFrames << "; max " << ms.back();
}

}  // namespace
}  // namespace zephrin::testing
