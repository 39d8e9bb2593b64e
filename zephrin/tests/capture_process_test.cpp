// Captures of the real program: sessions over the HTTP API, the capture
// stream to a fake controller on port 443 (TLS with a throwaway CA that
// the program trusts through SSL_CERT_FILE), downloads, and tshark reading
// what came out. ctest runs this program in namespaces of its own (see
// testing/private_host.sh), so port 443 and /var/local are its own.
#include <sys/stat.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "common/net/tls_testing.hpp"
#include "zephrin/testing/capture_peers_testing.hpp"
#include "zephrin/tests/lab_testing.hpp"

namespace zephrin::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kSocketDir = "/var/local/fenwold2/socks/pcap/";
constexpr const char* kFileDir = "/var/local/fenwold2/pcaps/";

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes keyBytes(const std::string& uuid) {
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex += c;
  return fromHex(hex);
}

uint32_t be32(const Bytes& b, size_t off) {
  return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
         static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
}

Bytes slice(const Bytes& b, size_t from, size_t n = std::string::npos) {
  n = std::min(n, b.size() - from);
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The output of a command, and its exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {out, ::pclose(p)};
}

void writeFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class CaptureTest : public LabFixture {
 protected:
  void SetUp() override {
    LabFixture::SetUp();
    certs = tmp / "certs";
    std::filesystem::create_directories(certs);
    ASSERT_TRUE(common::net::testing::MakeTestCertificates(certs));
  }

  // The program, trusting only the test's CA.
  void startTrusting() { start(trusting()); }
  std::vector<std::string> trusting() const {
    return {"SSL_CERT_FILE=" + certs + "/ca.pem", "SSL_CERT_DIR=" + certs + "/none"};
  }
  // Its compiles of filters that hold `marker` take `ms` longer
  // (testing/slow_compile_preload.cpp), without a pause anywhere else.
  static std::vector<std::string> slowCompiles(long ms, const std::string& marker) {
    return {"LD_PRELOAD=" + SlowCompileLibrary(), fmt::format("ZEPHRIN_SLOW_COMPILE_MS={}", ms),
            "ZEPHRIN_SLOW_COMPILE_MATCH=" + marker, "ASAN_OPTIONS=verify_asan_link_order=0"};
  }

  // The controller on 443 with the certificate `leaf`.
  std::unique_ptr<CapturePeer> controller(const std::string& leaf = "localhost", const std::string& plan = "read") {
    auto c = CapturePeer::Controller(tmp.path(), 443, certs + "/" + leaf + ".pem", certs + "/" + leaf + "-key.pem", plan);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // The binary messages the controller received, in order.
  static std::vector<Bytes> messages(const CapturePeer& c) {
    std::vector<Bytes> out;
    for (const auto& r : c.Records("msg")) out.push_back(fromHex(std::string(r.at("hex").as_string())));
    return out;
  }
  // Those of one stream.
  static std::vector<Bytes> stream(const CapturePeer& c, const std::string& node) {
    const Bytes key = keyBytes(node);
    std::vector<Bytes> out;
    for (auto& m : messages(c))
      if (m.size() >= 16 && slice(m, 0, 16) == key) out.push_back(std::move(m));
    return out;
  }
  static bool waitStream(const CapturePeer& c, const std::string& node, size_t n, std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (stream(c, node).size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // POST "/pcap" with `body`; the session's consumer attached.
  void capture(const std::string& body, const std::string& node) {
    const auto a = http("POST", "/pcap", body);
    ASSERT_EQ(a.status, 201) << a.raw;
    ASSERT_TRUE(z->WaitLog("Consumer added to PCAP session " + node + ". Ready to receive packets.", kWait,
                           ++attached[node]))
        << z->Stderr();
  }

  // A classic pcap file from one stream's start and packet messages.
  static Bytes pcapFile(const std::vector<Bytes>& msgs) {
    Bytes out;
    for (const auto& m : msgs)
      if (m.size() > 16) out.insert(out.end(), m.begin() + 16, m.end());
    return out;
  }

  std::string certs;
  std::map<std::string, int> attached;
};

TEST_F(CaptureTest, StreamMessagesAndLinkTypes) {
  startTrusting();
  auto ctl = controller();
  ASSERT_TRUE(z->WaitLog("PCAP mux connected to demux on controller", kWait)) << z->Stderr();
  const std::string lab = RandomUUID(), a = RandomUUID(), b = RandomUUID(), c = RandomUUID();
  auto& ra = radio(lab, a, 0, 0);
  auto& rb = radio(lab, b, 5, 0);
  auto& rc = radio(lab, c, 0, 5);
  capture(fmt::format(R"({{"node_id":"{}","encap":"ieee802_11"}})", a), a);
  capture(fmt::format(R"({{"node_id":"{}","encap":"radiotap"}})", b), b);
  capture(fmt::format(R"({{"node_id":"{}","encap":"no such thing"}})", c), c);

  const Bytes small = dot11Frame(0x08, 1, 100, 1), big = dot11Frame(0x08, 1, 20000, 2);
  const auto before = std::chrono::system_clock::now();
  send(ra, HwsimFrameMessage(small, 2437));
  send(ra, HwsimFrameMessage(big, 2437));
  send(rb, HwsimFrameMessage(small, 2437));
  send(rc, hwsimMessage({{types::HWSIM_ATTR_FRAME, small}}));
  ASSERT_TRUE(waitStream(*ctl, a, 3)) << z->Stderr();
  ASSERT_TRUE(waitStream(*ctl, b, 2));
  ASSERT_TRUE(waitStream(*ctl, c, 2));

  // Start: key, magic, version 2.4, zone and accuracy 0, snap length
  // 65535, the link type.
  const auto sa = stream(*ctl, a);
  ASSERT_EQ(sa[0].size(), 40u);
  EXPECT_EQ(slice(sa[0], 0, 16), keyBytes(a));
  EXPECT_EQ(slice(sa[0], 16), fromHex("a1b2c3d4000200040000000000000000" "0000ffff00000069"));
  EXPECT_EQ(slice(stream(*ctl, b)[0], 36), fromHex("0000007f"));
  EXPECT_EQ(slice(stream(*ctl, c)[0], 36), fromHex("00000001"));

  // Packets: 32 + n bytes, both lengths n; a longer one cut to 12256.
  ASSERT_EQ(sa[1].size(), 132u);
  EXPECT_EQ(slice(sa[1], 24, 8), fromHex("0000006400000064"));
  EXPECT_EQ(slice(sa[1], 32), small);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(be32(sa[1], 16), static_cast<uint32_t>(secs));
  EXPECT_LE(be32(sa[1], 16), static_cast<uint32_t>(secs + 10));
  EXPECT_LT(be32(sa[1], 20), 1000000u);
  ASSERT_EQ(sa[2].size(), 12288u);
  EXPECT_EQ(be32(sa[2], 24), 12256u);
  EXPECT_EQ(be32(sa[2], 28), 12256u);
  EXPECT_EQ(slice(sa[2], 32), slice(big, 0, 12256));
  EXPECT_EQ(stream(*ctl, b)[1].size(), 132u);

  // The receivers' frames are not captured: only the sender's.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stream(*ctl, a).size(), 3u);
  EXPECT_EQ(stream(*ctl, b).size(), 2u);
  EXPECT_EQ(stream(*ctl, c).size(), 2u);

  // The stop ends the stream with the key alone.
  ASSERT_EQ(http("DELETE", "/pcap/" + a).status, 204);
  ASSERT_TRUE(waitStream(*ctl, a, 4));
  EXPECT_EQ(stream(*ctl, a)[3], keyBytes(a));

  // tshark reads the stream rebuilt as a file: big-endian, IEEE 802.11.
  const std::string file = tmp / "a.pcap";
  writeFile(file, pcapFile(stream(*ctl, a)));
  auto [out, rc2] = run("tshark -r " + file + " -T fields -e frame.len -e frame.cap_len -e wlan.fc.type");
  EXPECT_EQ(rc2, 0) << out;
  EXPECT_THAT(out, HasSubstr("100\t100\t2\n")) << out;
  EXPECT_THAT(out, HasSubstr("12256\t12256\t2\n")) << out;
  auto [info, rc3] = run("capinfos -E -c " + file);
  EXPECT_THAT(info, HasSubstr("IEEE 802.11")) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Number of packets:\s+2\b)"))) << info;
}

TEST_F(CaptureTest, FilterPacketLimitAndIdleTime) {
  startTrusting();
  auto ctl = controller();
  // Both captures end by themselves, maybe before the multiplexer has
  // reached the controller: their streams wait for it.
  const std::string lab = RandomUUID(), s = RandomUUID(), idle = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  radio(lab, idle, 3, 4);
  capture(fmt::format(R"({{"node_id":"{}","bpfilter":"type data","maxpackets":3,"encap":"ieee802_11"}})", s), s);
  capture(fmt::format(R"({{"node_id":"{}","maxtime":1}})", idle), idle);
  const auto idleAttached = std::chrono::steady_clock::now();

  send(rs, HwsimFrameMessage(dot11Frame(0x80, 1, 60), 2437));  // a beacon: filtered out
  for (uint8_t i = 0; i < 5; ++i) send(rs, HwsimFrameMessage(dot11Frame(0x08, 1, 60, i), 2437));
  // Start, three packets, end.
  ASSERT_TRUE(waitStream(*ctl, s, 5)) << z->Stderr();
  std::this_thread::sleep_for(300ms);
  const auto got = stream(*ctl, s);
  ASSERT_EQ(got.size(), 5u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(slice(got[1 + i], 32), dot11Frame(0x08, 1, 60, i));
  EXPECT_EQ(got[4], keyBytes(s));

  // The ended session still answers, and still holds its key.
  auto st = http("GET", "/pcap/" + s);
  ASSERT_EQ(st.status, 200);
  auto v = boost::json::parse(st.body).as_object();
  EXPECT_EQ(v.at("packetscaptured").to_number<int64_t>(), 3);
  EXPECT_EQ(v.at("config").at("maxpackets").to_number<int64_t>(), 3);
  EXPECT_EQ(v.at("config").at("bpfilter").as_string(), "type data");
  auto again = http("POST", "/pcap", fmt::format(R"({{"node_id":"{}"}})", s));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, fmt::format(R"({{"text":"PCAP session with key '{}' already exists","code":409}})", s) + "\n");

  // An idle capture with one second ends on its own, without a frame.
  ASSERT_TRUE(waitStream(*ctl, idle, 2, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - idleAttached, 900ms);
  EXPECT_EQ(stream(*ctl, idle)[1], keyBytes(idle));
  EXPECT_TRUE(z->WaitLog("Max Time Reached!", kWait));
  EXPECT_TRUE(z->WaitLog("Max Packets Reached!", kWait));
}

TEST_F(CaptureTest, RefusedCertificatesAndReconnection) {
  startTrusting();
  // An authority nobody trusts, then a name that is not ours.
  auto ctl = controller("stranger");
  ASSERT_TRUE(z->WaitLog("certificate verify failed", 10s)) << z->Stderr();
  const std::string lab = RandomUUID(), a = RandomUUID(), b = RandomUUID();
  auto& ra = radio(lab, a, 0, 0);
  auto& rb = radio(lab, b, 0, 3);
  capture(fmt::format(R"({{"node_id":"{}","encap":"ieee802_11"}})", a), a);
  capture(fmt::format(R"({{"node_id":"{}","encap":"ieee802_11"}})", b), b);
  for (uint8_t i = 0; i < 3; ++i) {
    send(ra, HwsimFrameMessage(dot11Frame(0x08, 1, 80, i), 2437));
    send(rb, HwsimFrameMessage(dot11Frame(0x08, 2, 80, i), 2437));
  }
  ctl.reset();
  ctl = controller("wrongname");
  ASSERT_TRUE(z->WaitLog("dial error", 15s, z->CountLog("dial error") + 1));
  ASSERT_TRUE(z->WaitLog("dial error", 15s, z->CountLog("dial error") + 1)) << z->Stderr();
  EXPECT_EQ(ctl->Records("open").size(), 0u) << "a connection past a refused certificate";

  // A dial every 5 s (plus the dial itself).
  std::vector<int> times;
  std::istringstream lines(z->Stderr());
  const std::regex at(R"((\d\d):(\d\d):(\d\d) INFO Trying to connect)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, at)) times.push_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]));
  }
  ASSERT_GE(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE((times[i] - times[i - 1] + 86400) % 86400, 4) << "dial " << i;
    EXPECT_LE((times[i] - times[i - 1] + 86400) % 86400, 8) << "dial " << i;
  }

  // The right certificate: each stream's start message comes before its
  // packets, and every packet waited.
  ctl.reset();
  ctl = controller();
  ASSERT_TRUE(z->WaitLog("PCAP mux connected to demux on controller", 15s)) << z->Stderr();
  ASSERT_TRUE(waitStream(*ctl, a, 4)) << z->Stderr();
  ASSERT_TRUE(waitStream(*ctl, b, 4));
  for (const auto& node : {a, b}) {
    const auto msgs = stream(*ctl, node);
    EXPECT_EQ(msgs[0].size(), 40u) << node;
    for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].size(), 32u + 80u) << node << " " << i;
  }
}

TEST_F(CaptureTest, BoundedWhileTheControllerIsAwayAndStoppable) {
  start({}, "2");  // nothing listens on 443
  const std::string lab = RandomUUID(), s = RandomUUID(), r = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  auto& rr = radio(lab, r, 3, 4);
  capture(fmt::format(R"({{"node_id":"{}"}})", s), s);
  constexpr int kFrames = 1500;
  for (int i = 0; i < kFrames; i += 50) {
    for (int k = i; k < i + 50; ++k) send(rs, HwsimFrameMessage(dot11Frame(0x08, 1, 1200, static_cast<uint8_t>(k)), 2437));
    ASSERT_TRUE(rr.WaitRequests("injectFrame", static_cast<size_t>(i + 50), kWait)) << "the frame path waited for the capture";
  }
  EXPECT_TRUE(z->WaitLog("Consumer stream of PCAP session " + s + " is full, packet dropped", kWait));
  auto st = boost::json::parse(http("GET", "/pcap/" + s).body).as_object();
  const int64_t written = st.at("packetscaptured").to_number<int64_t>();
  EXPECT_LT(written, kFrames - 1024);

  // The task waits in its write for the multiplexer, which waits for the
  // controller; the stop still ends it and its socket goes.
  ASSERT_EQ(http("DELETE", "/pcap/" + s).status, 204);
  const std::string sock = std::string(kSocketDir) + s + ".sock";
  for (int i = 0; i < 300 && std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(sock)) << z->Stderr();
  EXPECT_EQ(http("DELETE", "/pcap/" + s).status, 404);
  EXPECT_EQ(http("POST", "/pcap", fmt::format(R"({{"node_id":"{}"}})", s)).status, 201);
}

TEST_F(CaptureTest, RestartWithinThePauseKeepsTheNewSocket) {
  startTrusting();
  auto ctl = controller();
  ASSERT_TRUE(z->WaitLog("PCAP mux connected to demux on controller", kWait)) << z->Stderr();
  const std::string lab = RandomUUID(), s = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  const std::string body = fmt::format(R"({{"node_id":"{}","encap":"ieee802_11"}})", s);
  ASSERT_EQ(http("POST", "/pcap", body).status, 201);
  ASSERT_EQ(http("DELETE", "/pcap/" + s).status, 204);
  ASSERT_EQ(http("POST", "/pcap", body).status, 201);
  const std::string sock = std::string(kSocketDir) + s + ".sock";
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(std::filesystem::exists(sock)) << "the first session removed the second one's socket";
  ASSERT_TRUE(z->WaitLog("Consumer added to PCAP session " + s + ". Ready to receive packets.", kWait)) << z->Stderr();
  EXPECT_TRUE(z->WaitLog("Replacing previous stale socket", kWait));
  send(rs, HwsimFrameMessage(dot11Frame(0x08, 1, 70), 2437));
  // Two start messages (the first stream ended without packets), then the packet.
  ASSERT_TRUE(z->WaitLog("Read packet from UDS len=102", kWait)) << z->Stderr();
  ASSERT_TRUE(ctl->WaitFor(
      [&](const auto&) {
        for (const auto& m : stream(*ctl, s))
          if (m.size() == 102) return true;
        return false;
      },
      kWait));
}

TEST_F(CaptureTest, SigtermClosesWith1013) {
  startTrusting();
  auto ctl = controller();
  ASSERT_TRUE(z->WaitLog("PCAP mux connected to demux on controller", kWait)) << z->Stderr();
  const std::string lab = RandomUUID(), s = RandomUUID();
  radio(lab, s, 0, 0);
  capture(fmt::format(R"({{"node_id":"{}"}})", s), s);
  ASSERT_TRUE(waitStream(*ctl, s, 1));
  radios.clear();
  z->Signal(SIGTERM);
  EXPECT_EQ(z->WaitExit(kWait), 0) << z->Stderr();
  ASSERT_TRUE(ctl->WaitRecords("close", 1, kWait));
  const auto close = ctl->Records("close")[0];
  EXPECT_EQ(close.at("code").to_number<int64_t>(), 1013);
  EXPECT_EQ(close.at("reason").as_string(), "pcapmux shutdown");
  EXPECT_THAT(z->Stderr(), HasSubstr("FabricServer stopped."));
  z.reset();
}

TEST_F(CaptureTest, HTTPAnswers) {
  start();
  const std::string k = RandomUUID();
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> posts = {
      {"", 406, "Invalid JSON: EOF"},
      {"not json", 406, "Invalid JSON: "},
      {R"({"node_id":"x","maxtime":1.5})", 406, "Invalid JSON: json: cannot unmarshal number 1.5 into field pcapData.maxtime of type int64"},
      {R"({"maxpackets":"3"})", 406, "Invalid JSON: json: cannot unmarshal string into field pcapData.maxpackets of type int64"},
      {R"({"maxtime":99999999999999999999})", 406, "Invalid JSON: "},
      {"{}", 400, "Missing 'node_id' in PCAP configuration."},
      {"null", 400, "Missing 'node_id' in PCAP configuration."},
      {R"({"node_id":"ABCDEF01-2345-6789-ABCD-EF0123456789"})", 400, "'ABCDEF01-2345-6789-ABCD-EF0123456789'"},
      {R"({"node_id":"abcdef0123456789abcdef0123456789"})", 400, "'abcdef0123456789abcdef0123456789'"},
      {R"({"node_id":"../../etc"})", 400, "'../../etc'"},
      {fmt::format(R"({{"node_id":"{}","bpfilter":"wlan addr2 zz"}})", k), 500, "BPF filter did not compile ("},
      // Filters the compiler never sees.
      {fmt::format(R"({{"node_id":"{}","bpfilter":"type data{}"}})", k, std::string(2040, ' ')), 406,
       "filter longer than 2048 bytes"},
      {fmt::format(R"({{"node_id":"{}","bpfilter":"{}"}})", k, std::string(100000, 'x')), 406,
       "filter longer than 2048 bytes"},
      {fmt::format(R"({{"node_id":"{}","bpfilter":"type data\u0000 or type mgt"}})", k), 406,
       "filter holds a NUL character"},
  };
  for (const auto& c : posts) {
    SCOPED_TRACE(c.body);
    auto a = http("POST", "/pcap", c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.headers["content-type"], "application/json");
    auto v = boost::json::parse(a.body).as_object();
    EXPECT_THAT(std::string(v.at("text").as_string()), HasSubstr(c.text));
    EXPECT_EQ(v.at("code").to_number<int64_t>(), c.status);
  }
  EXPECT_FALSE(std::filesystem::exists(std::string(kSocketDir) + k + ".sock"));
  size_t left = 0;
  if (std::filesystem::exists(kSocketDir))
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(kSocketDir)) ++left;
  EXPECT_EQ(left, 0u) << "a refused start left a socket";
  // A filter of exactly the bound compiles.
  const std::string atBound = RandomUUID();
  auto ok = http("POST", "/pcap",
                 fmt::format(R"({{"node_id":"{}","bpfilter":"type data{}"}})", atBound, std::string(2039, ' ')));
  EXPECT_EQ(ok.status, 201) << ok.raw;
  EXPECT_EQ(http("DELETE", "/pcap/" + atBound).status, 204);

  // A fresh session, as the state shows it.
  ASSERT_EQ(http("POST", "/pcap", fmt::format(R"({{"node_id":"{}"}})", k)).body,
            R"({"text":"PCAP started successfully.","code":201})" "\n");
  auto st = http("GET", "/pcap/" + k);
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.headers["content-type"], "application/json");
  EXPECT_TRUE(std::regex_match(st.body, std::regex(fmt::format(
      R"(\{{"config":\{{"bpfilter":"","maxtime":86400,"maxpackets":1000000,"encap":"","node_id":"{}"\}},"starttime":"\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ","packetscaptured":0\}}\n)",
      k))))
      << st.body;
  struct stat sb {};
  ASSERT_EQ(::stat((std::string(kSocketDir) + k + ".sock").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));

  // Stop twice; state of an unknown key.
  auto d = http("DELETE", "/pcap/" + k);
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(d.body, "");
  d = http("DELETE", "/pcap/" + k);
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body, fmt::format(R"({{"text":"PCAP session with key '{}' not found","code":404}})", k) + "\n");
  EXPECT_EQ(http("GET", "/pcap/" + k).body,
            fmt::format(R"({{"text":"PCAP session with key '{}' not found.","code":404}})", k) + "\n");

  // Downloads: the file of the key, as it is.
  std::filesystem::create_directories(kFileDir);
  Bytes file = {0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 105};
  const Bytes pkt = dot11Frame(0x80, 1, 50);
  for (uint32_t v : {1700000000u, 5u, 50u, 50u}) {
    for (int sh = 24; sh >= 0; sh -= 8) file.push_back(static_cast<uint8_t>(v >> sh));
  }
  file.insert(file.end(), pkt.begin(), pkt.end());
  Bytes large(200000, 0);
  std::copy(file.begin(), file.end(), large.begin());
  writeFile(std::string(kFileDir) + k + ".pcap", file);
  auto dl = http("GET", "/pcap/" + k + "/download");
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.headers["content-type"], "application/vnd.tcpdump.pcap");
  EXPECT_EQ(dl.headers["content-disposition"], "attachment; filename=" + k + ".pcap");
  EXPECT_EQ(dl.headers["content-length"], std::to_string(file.size()));
  EXPECT_EQ(dl.body, std::string(file.begin(), file.end()));
  const std::string got = tmp / "got.pcap";
  writeFile(got, Bytes(dl.body.begin(), dl.body.end()));
  auto [out, rc] = run("tshark -r " + got + " -T fields -e frame.len -e wlan.fc.type");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("50\t0\n")) << out;

  // A file larger than the writer's buffer streams whole.
  const std::string k2 = RandomUUID();
  writeFile(std::string(kFileDir) + k2 + ".pcap", large);
  dl = http("GET", "/pcap/" + k2 + "/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body.size(), large.size());
  EXPECT_EQ(dl.headers["content-length"], std::to_string(large.size()));

  // Only a canonical key reaches the file system.
  writeFile(std::string(kFileDir) + "secret.pcap", {1, 2, 3});
  for (const std::string& key : {RandomUUID(), std::string("secret"), std::string("..%2Fpcaps%2Fsecret"),
                                std::string("%2e%2e%2Fsecret"), [&] {
                                  std::string u = k;
                                  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                  return u;
                                }()}) {
    SCOPED_TRACE(key);
    auto a = http("GET", "/pcap/" + key + "/download");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "PCAP not found.\n");
    EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
  }

  // Only a regular file is served, and nothing else at the path holds the
  // request up: a FIFO nobody writes, a symbolic link (to a file that is
  // served under its own key), a directory.
  const std::string fifo = RandomUUID(), link = RandomUUID(), dir = RandomUUID();
  ASSERT_EQ(::mkfifo((std::string(kFileDir) + fifo + ".pcap").c_str(), 0644), 0);
  std::filesystem::create_symlink(std::string(kFileDir) + k + ".pcap", std::string(kFileDir) + link + ".pcap");
  std::filesystem::create_directory(std::string(kFileDir) + dir + ".pcap");
  for (const std::string& key : {fifo, link, dir}) {
    SCOPED_TRACE(key);
    common::testing::HttpOptions o;
    o.ipv4 = true;
    o.timeout_ms = 10000;  // a request held up gets no answer
    auto a = common::testing::Http(port, "GET", "/api/v0/wireless/pcap/" + key + "/download", "", {}, o);
    EXPECT_EQ(a.status, 404) << a.raw;
    EXPECT_EQ(a.body, "PCAP not readable\n");
    EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
  }
  EXPECT_EQ(http("GET", "/pcap/" + k + "/download").status, 200) << "the program stopped serving";
}

// A filter that takes long to compile holds up neither the frames (three
// radios, one of them captured) nor the API nor the stop.
TEST_F(CaptureTest, ASlowFilterHoldsUpNeitherTheAirNorTheStop) {
  auto env = trusting();
  for (auto& e : slowCompiles(600000, "len != 4242")) env.push_back(e);
  start(env);
  auto ctl = controller();
  ASSERT_TRUE(z->WaitLog("PCAP mux connected to demux on controller", kWait)) << z->Stderr();
  const std::string lab = RandomUUID(), a = RandomUUID(), b = RandomUUID(), c = RandomUUID();
  auto& ra = radio(lab, a, 0, 0);
  auto& rb = radio(lab, b, 3, 4);
  auto& rc = radio(lab, c, 0, 5);
  capture(fmt::format(R"({{"node_id":"{}"}})", a), a);

  // Its answer never comes: the program stops first.
  auto slow = std::async(std::launch::async, [&] {
    return http("POST", "/pcap", fmt::format(R"({{"node_id":"{}","bpfilter":"len != 4242"}})", b));
  });
  ASSERT_TRUE(z->WaitLog("slow pcap_compile: started", kWait)) << z->Stderr();

  // Every radio hears the other two, frame after frame, while it compiles.
  constexpr size_t kRounds = 20;
  const size_t baseA = ra.Requests("injectFrame").size(), baseB = rb.Requests("injectFrame").size(),
               baseC = rc.Requests("injectFrame").size();
  for (size_t i = 0; i < kRounds; ++i) {
    const uint8_t seed = static_cast<uint8_t>(i);
    send(ra, HwsimFrameMessage(dot11Frame(0x08, 1, 80, seed), 2437));
    send(rb, HwsimFrameMessage(dot11Frame(0x08, 2, 80, seed), 2437));
    send(rc, HwsimFrameMessage(dot11Frame(0x08, 3, 80, seed), 2437));
    ASSERT_TRUE(ra.WaitRequests("injectFrame", baseA + 2 * (i + 1), kWait)) << "round " << i;
    ASSERT_TRUE(rb.WaitRequests("injectFrame", baseB + 2 * (i + 1), kWait)) << "round " << i;
    ASSERT_TRUE(rc.WaitRequests("injectFrame", baseC + 2 * (i + 1), kWait)) << "round " << i;
  }
  // The running capture goes on, and the API answers.
  ASSERT_TRUE(waitStream(*ctl, a, 1 + kRounds)) << z->Stderr();
  EXPECT_EQ(http("GET", "/pcap/" + a).status, 200);
  EXPECT_EQ(http("GET", "/pcap/" + b).status, 404) << "registered before its filter compiled";
  EXPECT_EQ(z->CountLog("Error calling injectFrame RPC"), 0) << z->Stderr();
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the compile ended early";

  // SIGTERM while it still compiles.
  radios.clear();
  z->Signal(SIGTERM);
  EXPECT_EQ(z->WaitExit(kWait), 0) << z->Stderr();
  EXPECT_THAT(z->Stderr(), HasSubstr("FabricServer stopped."));
  EXPECT_NE(slow.get().status, 201);
  z.reset();
}

// A start whose filter compiles while another start takes the key loses
// with 409, and the key's refusal comes before the filter's.
TEST_F(CaptureTest, AStartThatLosesTheKeyWhileItsFilterCompiles) {
  start(slowCompiles(3000, "len != 4242"));
  const std::string k = RandomUUID();
  auto slow = std::async(std::launch::async, [&] {
    return http("POST", "/pcap", fmt::format(R"({{"node_id":"{}","bpfilter":"len != 4242"}})", k));
  });
  ASSERT_TRUE(z->WaitLog("slow pcap_compile: started", kWait)) << z->Stderr();
  EXPECT_EQ(http("POST", "/pcap", fmt::format(R"({{"node_id":"{}"}})", k)).status, 201);
  const std::string exists =
      fmt::format(R"({{"text":"PCAP session with key '{}' already exists","code":409}})", k) + "\n";
  for (const std::string& filter : {std::string("wlan addr2 zz"), std::string(9000, 'x')}) {
    auto a = http("POST", "/pcap", fmt::format(R"({{"node_id":"{}","bpfilter":"{}"}})", k, filter));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, exists);
  }
  const auto lost = slow.get();
  EXPECT_EQ(lost.status, 409) << lost.raw;
  EXPECT_EQ(lost.body, exists);
  // The winner's session is the one registered.
  auto st = boost::json::parse(http("GET", "/pcap/" + k).body).as_object();
  EXPECT_EQ(st.at("config").at("bpfilter").as_string(), "");
}

// A controller that comes back gets the streams of the captures that went
// on, start message first, and nothing of one stopped while it was away.
TEST_F(CaptureTest, AReturningControllerGetsTheStreamsThatWentOn) {
  startTrusting();  // nothing listens on 443 yet
  ASSERT_TRUE(z->WaitLog("dial error", kWait)) << z->Stderr();
  const std::string lab = RandomUUID(), s = RandomUUID(), g = RandomUUID();
  auto& rs = radio(lab, s, 0, 0);
  auto& rg = radio(lab, g, 3, 4);
  capture(fmt::format(R"({{"node_id":"{}"}})", s), s);
  capture(fmt::format(R"({{"node_id":"{}"}})", g), g);
  send(rs, HwsimFrameMessage(dot11Frame(0x08, 1, 90), 2437));
  send(rg, HwsimFrameMessage(dot11Frame(0x08, 2, 90), 2437));
  ASSERT_TRUE(z->WaitLog("pcap conn bytes written", kWait, 2)) << z->Stderr();
  ASSERT_EQ(http("DELETE", "/pcap/" + g).status, 204);
  ASSERT_TRUE(z->WaitLog("streamReader exiting ckey=" + g, kWait)) << z->Stderr();

  auto ctl = controller();
  ASSERT_TRUE(waitStream(*ctl, s, 2, 20s)) << z->Stderr();
  const auto got = stream(*ctl, s);
  EXPECT_EQ(got[0].size(), 40u);
  EXPECT_EQ(got[1].size(), 32u + 90u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stream(*ctl, g).size(), 0u) << "a stream stopped while the controller was away";
}

// Captures stopped while nobody takes their streams leave no thread and no
// descriptor behind: each stream reader ends with its capture.
TEST_F(CaptureTest, DeletedCapturesLeaveNoThreadsOrDescriptorsWhileTheControllerIsAway) {
  start({}, "1");  // nothing listens on 443
  ASSERT_TRUE(z->WaitLog("dial error", kWait)) << z->Stderr();
  const std::string task = fmt::format("/proc/{}/task", z->pid()), fd = fmt::format("/proc/{}/fd", z->pid());
  auto entries = [](const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  EXPECT_EQ(http("GET", "/pcap/" + RandomUUID()).status, 404);
  // Where they are when nothing happens: the same twice in a row.
  size_t threads = 0, fds = 0;
  for (int i = 0; i < 50; ++i) {
    const size_t t = entries(task), f = entries(fd);
    std::this_thread::sleep_for(200ms);
    if (t == entries(task) && f == entries(fd)) {
      threads = t;
      fds = f;
      break;
    }
  }
  ASSERT_GT(threads, 0u);

  constexpr int kCaptures = 100;
  std::vector<std::string> keys;
  for (int i = 0; i < kCaptures; ++i) {
    keys.push_back(RandomUUID());
    ASSERT_EQ(http("POST", "/pcap", fmt::format(R"({{"node_id":"{}"}})", keys.back())).status, 201);
  }
  ASSERT_TRUE(z->WaitLog(". Ready to receive packets.", 60s, kCaptures)) << z->Stderr();
  ASSERT_TRUE(z->WaitLog("streamReader starting", 60s, kCaptures)) << z->Stderr();
  EXPECT_GE(entries(task), threads + kCaptures);
  EXPECT_GE(entries(fd), fds + kCaptures);

  for (const auto& k : keys) ASSERT_EQ(http("DELETE", "/pcap/" + k).status, 204);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && (entries(task) > threads || entries(fd) > fds))
    std::this_thread::sleep_for(100ms);
  EXPECT_LE(entries(task), threads) << "threads left behind";
  EXPECT_LE(entries(fd), fds) << "descriptors left behind";
  EXPECT_TRUE(z->WaitLog("streamReader exiting", kWait, kCaptures));
}

}  // namespace
}  // namespace zephrin::testing
