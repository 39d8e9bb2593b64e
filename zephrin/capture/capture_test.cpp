// Capture sessions in-process: the configuration's decoding, the filters
// libpcap compiles, and the sessions themselves with the test as their
// consumer on the real seqpacket sockets (the multiplexer is pointed
// elsewhere, so it never connects).
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/core/task_group.hpp"
#include "common/net/dial.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "common/testing/wait_testing.hpp"
#include "zephrin/capture/pcap_manager.hpp"
#include "zephrin/testing/log_capture_testing.hpp"

namespace zephrin::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

constexpr const char* kKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kOther = "11111111-2222-4333-8444-555555555555";

// An 802.11 frame: 0x80 a beacon (management), 0x08 data; transmitter
// 02:00:00:00:00:<tx>; `size` bytes in all.
Bytes dot11(uint8_t fc0, uint8_t tx, size_t size = 40, uint8_t seed = 0) {
  Bytes f(std::max<size_t>(size, 24), 0);
  f[0] = fc0;
  for (int i = 4; i < 10; ++i) f[i] = 0xff;
  f[10] = 0x02;
  f[15] = tx;
  f[16] = 0x02;
  f[21] = tx;
  for (size_t i = 24; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i);
  return f;
}

// libpcap's own text for an expression it cannot compile.
std::string libpcapError(const std::string& expr) {
  pcap_t* p = pcap_open_dead(105, 65535);
  bpf_program prog{};
  std::string text;
  if (pcap_compile(p, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    text = pcap_geterr(p);
  } else {
    pcap_freecode(&prog);
  }
  pcap_close(p);
  return text;
}

TEST(PCAPData, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    std::string err;  // a part of the error's text
    pcapData want;
  };
  const std::vector<Case> cases = {
      {R"({"node_id":"k"})", true, "", {"", 0, 0, "", "k"}},
      {R"({"BPFilter":"type mgt","MaxTime":5,"MAXPACKETS":-3,"Encap":"radiotap","Node_ID":"k","extra":[1]})", true, "",
       {"type mgt", 5, -3, "radiotap", "k"}},
      {R"({"node_id":"k"} trailing words)", true, "", {"", 0, 0, "", "k"}},
      {"null", true, "", {}},
      {R"({"maxtime":9223372036854775807})", true, "", {"", INT64_MAX, 0, "", ""}},
      {"", false, "EOF", {}},
      {"   ", false, "EOF", {}},
      {"{", false, "", {}},
      {"[1]", false, "json: cannot unmarshal array into value of type pcapData", {}},
      {R"({"maxtime":1.5})", false, "json: cannot unmarshal number 1.5 into field pcapData.maxtime of type int64", {}},
      {R"({"maxtime":1e2})", false, "into field pcapData.maxtime of type int64", {}},
      {R"({"maxpackets":9223372036854775808})", false, "pcapData.maxpackets", {}},
      {R"({"maxtime":"5"})", false, "json: cannot unmarshal string into field pcapData.maxtime of type int64", {}},
      {R"({"node_id":5})", false, "json: cannot unmarshal number into field pcapData.node_id of type string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = decodePCAPData(c.body);
    if (c.ok) {
      ASSERT_TRUE(d.ok()) << d.error().Message();
      EXPECT_EQ(d->BPFilter, c.want.BPFilter);
      EXPECT_EQ(d->MaxTime, c.want.MaxTime);
      EXPECT_EQ(d->MaxPackets, c.want.MaxPackets);
      EXPECT_EQ(d->Encap, c.want.Encap);
      EXPECT_EQ(d->NodeID, c.want.NodeID);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_THAT(d.error().Message(), HasSubstr(c.err));
    }
  }
}

TEST(PCAPData, CaptureKeys) {
  EXPECT_TRUE(isCanonicalUUID(kKey));
  for (const char* bad : {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0a",
                          "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0",
                          "../../../../../../etc/passwd", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2%2F0", ""}) {
    EXPECT_FALSE(isCanonicalUUID(bad)) << bad;
  }
  auto b = uuidBytes(kKey);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)[0], 0x0f);
  EXPECT_EQ((*b)[4], 0x4b);
  EXPECT_EQ((*b)[15], 0xf0);
  EXPECT_EQ(uuidText(*b), kKey);
}

TEST(PCAPData, StateJSON) {
  pcapStateResponse r;
  r.Config = {"type <mgt>", 86400, 1000000, "ieee802_11", kKey};
  r.StartTime.t = std::chrono::system_clock::time_point(std::chrono::seconds(1738314300) + 999ms);
  r.PacketsCaptured = 3;
  common::json::Writer w;
  r.WriteJSON(w);
  EXPECT_EQ(w.str(), std::string(R"({"config":{"bpfilter":"type \u003cmgt\u003e","maxtime":86400,"maxpackets":1000000,)") +
                         R"("encap":"ieee802_11","node_id":")" + kKey +
                         R"("},"starttime":"2025-01-31T09:05:00Z","packetscaptured":3})");
}

TEST(PCAPMuxLinkTypes, Table) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"ethernet", 1}, {"ax25", 3},      {"slip", 8},           {"ppp", 9},          {"ppp_hdlc", 50},
      {"pppoe", 51},   {"c_hdlc", 104},  {"ieee802_11", 105},   {"frelay", 107},     {"radiotap", 127},
      {"", 1},         {"IEEE802_11", 1}, {"ieee802_11 ", 1},    {"wifi", 1}};
  for (const auto& [name, want] : cases) EXPECT_EQ(linkTypeForEncap(name), want) << name;
}

TEST(BPFFilterTest, MatchesWhatLibpcapSays) {
  const Bytes beacon = dot11(0x80, 1), data = dot11(0x08, 2);
  struct Case {
    std::string expr;
    bool beacon, data;
  };
  const std::vector<Case> cases = {
      {"type mgt", true, false},
      {"type data", false, true},
      {"wlan addr2 02:00:00:00:00:02", false, true},
      {"type mgt subtype beacon or wlan addr2 02:00:00:00:00:02", true, true},
      {"not type mgt and not type data", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto f = BPFFilter::Compile(c.expr);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ((*f)->Matches(beacon), c.beacon);
    EXPECT_EQ((*f)->Matches(data), c.data);
  }
  for (const std::string bad : {"type nosuch", "wlan addr2 zz", "(", "ip and"}) {
    auto f = BPFFilter::Compile(bad);
    ASSERT_FALSE(f.ok()) << bad;
    EXPECT_EQ(f.error().Message(), libpcapError(bad));
    EXPECT_FALSE(libpcapError(bad).empty());
  }
}

// Texts past the bound, or holding a NUL, never reach the compiler.
TEST(BPFFilterTest, TextsTheCompilerNeverSees) {
  const std::string padded = "type data" + std::string(kMaxFilterBytes - 9, ' ');
  struct Case {
    std::string expr;
    std::string err;  // empty: compiles
  };
  const std::vector<Case> cases = {
      {padded, ""},
      {padded + " ", kFilterTooLong},
      {std::string(1 << 20, '('), kFilterTooLong},
      {std::string("type data\0 or type mgt", 22), kFilterHasNUL},
      {std::string("\0", 1), kFilterHasNUL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr.size());
    EXPECT_EQ(CheckFilterText(c.expr).Message(), c.err);
    auto f = BPFFilter::Compile(c.expr);
    if (c.err.empty()) {
      ASSERT_TRUE(f.ok()) << f.error().Message();
      EXPECT_TRUE((*f)->Matches(dot11(0x08, 1)));
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Message(), c.err);
      EXPECT_TRUE(IsFilterTextRefusal(f.error()));
    }
  }
  EXPECT_FALSE(IsFilterTextRefusal(BPFFilter::Compile("(").error()));
  EXPECT_FALSE(IsFilterTextRefusal(common::Error()));
}

TEST(PCAPConsumers, RemoveConsumer) {
  testing::LogCapture log(2);
  pcapState s;
  auto a = std::make_shared<ConsumerStream>(4), b = std::make_shared<ConsumerStream>(4);
  // Not in an empty list (the usual case once a stop emptied it): nothing.
  s.removeConsumer(a);
  EXPECT_FALSE(s.consumers.ready);
  EXPECT_FALSE(a->Closed());

  s.addConsumer(a);
  EXPECT_TRUE(s.consumers.ready);
  s.removeConsumer(b);  // another stream than the only one
  EXPECT_THAT(log.Text(), HasSubstr("unexpected pcap consumer"));
  EXPECT_EQ(s.consumers.cl.size(), 1u);
  EXPECT_TRUE(s.consumers.ready);

  s.addConsumer(b);
  s.removeConsumer(a);
  EXPECT_TRUE(a->Closed());
  ASSERT_EQ(s.consumers.cl.size(), 1u);
  EXPECT_EQ(s.consumers.cl[0], b);
  EXPECT_TRUE(s.consumers.ready);
  s.removeConsumer(b);
  EXPECT_TRUE(s.consumers.cl.empty());
  EXPECT_FALSE(s.consumers.ready);
  EXPECT_THAT(log.Text(), HasSubstr("removed PCAP consumer (0)"));
}

// A manager with its sockets in a private directory, and the test as the
// consumer of its sessions.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
    sockDir = dir + "/socks/pcap";
    make(std::chrono::milliseconds(100));
  }
  void TearDown() override {
    manager->Shutdown();
    ctx->Cancel();
    EXPECT_TRUE(tasks.WaitFor(10s)) << "tasks still running after Shutdown";
  }

  void make(std::chrono::milliseconds pause) {
    PCAPmux::Options mo;
    mo.socketDir = dir + "/elsewhere";  // the multiplexer never finds the sockets
    mux = std::make_shared<PCAPmux>(ctx, "127.0.0.1:1", tasks, mo);
    PCAPManager::Options o;
    o.socketDir = sockDir;
    o.consumerPause = pause;
    manager = std::make_unique<PCAPManager>(mux, tasks, o);
  }

  std::string path(const std::string& key = kKey) const { return sockDir + "/" + key + ".sock"; }

  std::unique_ptr<common::net::FdConn> consume(const std::string& key = kKey) {
    auto bg = common::Context::Background();
    auto c = common::net::DialUnix(*bg, path(key), SOCK_SEQPACKET);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // The next packet, or none at the end of the connection (or after 10 s).
  std::optional<Bytes> next(common::net::FdConn& c) {
    auto bg = common::Context::WithTimeout(common::Context::Background(), 10s);
    if (common::WaitFd(*bg, c.Fd(), POLLIN) != common::WaitResult::Ready) return std::nullopt;
    Bytes buf(70000);
    boost::system::error_code ec;
    const size_t n = c.ReadSome(boost::asio::buffer(buf), ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }

  // Waits until the session's consumer is attached (frames before that are dropped).
  void waitAttached(const std::string& key = kKey) {
    for (int i = 0; i < 500; ++i) {
      auto [s, found] = manager->GetPCAPState(key);
      ASSERT_TRUE(found);
      {
        std::lock_guard<std::mutex> g(s->consumers.mu);
        if (s->consumers.ready) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the consumer never attached";
  }

  int64_t count(const std::string& key = kKey) {
    auto [s, found] = manager->GetPCAPState(key);
    return found ? s->PacketsCaptured.load() : -1;
  }

  common::testing::TempDir tmp{"zcap-"};
  std::string dir, sockDir;
  common::ContextPtr ctx = common::Context::WithCancel(common::Context::Background());
  common::TaskGroup tasks;
  std::shared_ptr<PCAPmux> mux;
  std::unique_ptr<PCAPManager> manager;
};

TEST_F(Sessions, FilterAndPacketLimit) {
  ASSERT_FALSE(manager->StartPCAPSession("type data", 0, 3, "ieee802_11", kKey));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(::stat(sockDir.c_str(), &st), 0);
  auto c = consume();
  ASSERT_TRUE(c);
  waitAttached();

  // The frame is the manager's own once handed over: the caller's bytes may change.
  Bytes frame = dot11(0x08, 1, 100, 1);
  const Bytes sent = frame;
  manager->SendFrameToPCAP(frame, kKey);
  std::fill(frame.begin(), frame.end(), 0);
  manager->SendFrameToPCAP(dot11(0x80, 1), kKey);        // filtered out, not counted
  manager->SendFrameToPCAP(dot11(0x08, 9), kOther);      // another node's frame
  manager->SendFrameToPCAP(dot11(0x08, 1, 200, 2), kKey);
  manager->SendFrameToPCAP(dot11(0x08, 1, 65531, 3), kKey);  // the largest a netlink attribute carries
  manager->SendFrameToPCAP(dot11(0x08, 1, 50, 4), kKey);     // beyond the limit

  EXPECT_EQ(next(*c), sent);
  EXPECT_EQ(next(*c), dot11(0x08, 1, 200, 2));
  EXPECT_EQ(next(*c), dot11(0x08, 1, 65531, 3));
  EXPECT_EQ(next(*c), std::nullopt) << "the capture did not end at its third packet";
  EXPECT_EQ(count(), 3);

  // Ended, still registered: a new start is refused until it is stopped.
  auto [s, found] = manager->GetPCAPState(kKey);
  ASSERT_TRUE(found);
  EXPECT_EQ(s->State().Config.MaxTime, maxPCAPTime);
  EXPECT_EQ(s->State().Config.MaxPackets, 3);
  auto again = manager->StartPCAPSession("", 0, 0, "", kKey);
  EXPECT_EQ(again.Message(), std::string("PCAP session with key '") + kKey + "' already exists");
  for (int i = 0; i < 200 && ::access(path().c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::access(path().c_str(), F_OK), 0) << "the ended session left its socket";
  EXPECT_FALSE(manager->StopPCAPSession(kKey));
  EXPECT_EQ(manager->StopPCAPSession(kKey).Message(), std::string("PCAP session with key '") + kKey + "' not found");
  EXPECT_FALSE(manager->GetPCAPState(kKey).second);
  EXPECT_FALSE(manager->StartPCAPSession("", 0, 0, "", kKey));
}

TEST_F(Sessions, TimeLimits) {
  // One second, no traffic: the end comes without a frame.
  ASSERT_FALSE(manager->StartPCAPSession("", 1, 0, "", kKey));
  auto c = consume();
  ASSERT_TRUE(c);
  waitAttached();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(next(*c), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(count(), 0);

  // Negative: at once; too large for the clock: no limit at all.
  ASSERT_FALSE(manager->StartPCAPSession("", -5, 0, "", kOther));
  auto neg = consume(kOther);
  EXPECT_EQ(next(*neg), std::nullopt);
  manager->Shutdown();
  ASSERT_TRUE(tasks.WaitFor(5s));

  make(std::chrono::milliseconds(100));
  ASSERT_FALSE(manager->StartPCAPSession("", INT64_MAX, 0, "", kKey));
  auto big = consume();
  waitAttached();
  manager->SendFrameToPCAP(dot11(0x08, 1), kKey);
  EXPECT_EQ(next(*big), dot11(0x08, 1));
  EXPECT_EQ(manager->GetPCAPState(kKey).first->State().Config.MaxTime, INT64_MAX);
}

TEST_F(Sessions, StartFailuresLeaveNothing) {
  // A key that is no canonical UUID names no file at all.
  auto err = manager->StartPCAPSession("", 0, 0, "", "../escape");
  EXPECT_THAT(err.Message(), HasSubstr("'../escape'"));
  EXPECT_FALSE(std::filesystem::exists(sockDir)) << "something was created for a bad key";

  const std::string bad = "wlan addr2 nonsense";
  err = manager->StartPCAPSession(bad, 0, 0, "", kKey);
  EXPECT_EQ(err.Message(), "BPF filter did not compile (" + libpcapError(bad) + ")");
  EXPECT_FALSE(std::filesystem::exists(path())) << "the failed start left its socket";
  EXPECT_FALSE(manager->GetPCAPState(kKey).second);

  // A filter past the bound, or with a NUL: refused before anything is made.
  for (const std::string& f : {std::string(kMaxFilterBytes + 1, ' '), std::string("type mgt\0", 9)}) {
    err = manager->StartPCAPSession(f, 0, 0, "", kKey);
    EXPECT_TRUE(IsFilterTextRefusal(err)) << err.Message();
    EXPECT_FALSE(std::filesystem::exists(sockDir)) << "something was created for a refused filter";
    EXPECT_FALSE(manager->GetPCAPState(kKey).second);
  }
  // The key is refused before the filter.
  ASSERT_FALSE(manager->StartPCAPSession("", 0, 0, "", kOther));
  for (const std::string& f : {bad, std::string(kMaxFilterBytes + 1, ' ')}) {
    EXPECT_EQ(manager->StartPCAPSession(f, 0, 0, "", kOther).Message(),
              std::string("PCAP session with key '") + kOther + "' already exists");
  }
  ASSERT_FALSE(manager->StopPCAPSession(kOther));
  // The stopped session removes its socket on its own task.
  ASSERT_TRUE(common::testing::WaitFor([&] { return !std::filesystem::exists(path(kOther)); }));

  // The socket directory cannot be made: a file is in the way.
  std::filesystem::remove_all(sockDir);
  std::filesystem::create_directories(dir + "/socks");
  { std::ofstream(sockDir) << "x"; }
  err = manager->StartPCAPSession("", 0, 0, "", kKey);
  EXPECT_THAT(err.Message(), HasSubstr("failed to create socket directory: "));
  EXPECT_FALSE(manager->GetPCAPState(kKey).second);
}

// A session whose task cannot start (here: its user may run no more
// threads) is refused and leaves neither its entry nor its socket.
TEST_F(Sessions, ATaskThatCannotStartLeavesNothing) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As a user of its own with room for this one thread: the limit is not
    // enforced for root.
    const uid_t uid = 210000 + static_cast<uid_t>(::getpid()) % 10000;
    struct rlimit rl = {1, 1};
    if (::chmod(dir.c_str(), 0777) != 0 || ::setrlimit(RLIMIT_NPROC, &rl) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(10);
    auto err = manager->StartPCAPSession("", 0, 0, "", kKey);
    if (err.Message().find("start task pcap-session: ") == std::string::npos) ::_exit(11);
    if (manager->GetPCAPState(kKey).second) ::_exit(12);
    struct stat st;
    if (::stat(path().c_str(), &st) == 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit or user set, 11: not refused, 12: entry kept, 13: socket kept";
}

TEST_F(Sessions, StopEndsACaptureWhoseConsumerDoesNotRead) {
  testing::LogCapture log(2);
  ASSERT_FALSE(manager->StartPCAPSession("", 0, 0, "", kKey));
  auto c = consume();  // never read
  waitAttached();
  // The socket fills, then the stream's 1024 frames; the rest is dropped
  // uncounted, and the frame path never waits.
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20000; ++i) manager->SendFrameToPCAP(dot11(0x08, 1, 1500, static_cast<uint8_t>(i)), kKey);
  });
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready) << "SendFrameToPCAP waited";
  std::this_thread::sleep_for(300ms);
  auto [s, found] = manager->GetPCAPState(kKey);
  ASSERT_TRUE(found);
  const int64_t written = s->PacketsCaptured.load();
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 20000 - static_cast<int64_t>(kConsumerStreamLimit));
  {
    std::lock_guard<std::mutex> g(s->consumers.mu);
    ASSERT_EQ(s->consumers.cl.size(), 1u);
    EXPECT_LE(s->consumers.cl[0]->Size(), kConsumerStreamLimit);
  }
  EXPECT_THAT(log.Text(), HasSubstr(std::string("Consumer stream of PCAP session ") + kKey + " is full, packet dropped"));

  // The stop ends the write that waits for the consumer, and the socket goes.
  ASSERT_FALSE(manager->StopPCAPSession(kKey));
  for (int i = 0; i < 500 && std::filesystem::exists(path()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(path())) << "the stopped capture kept its socket";
  EXPECT_EQ(s->PacketsCaptured.load(), written);
  EXPECT_TRUE(tasks.WaitFor(5s)) << "the session task still runs";
}

TEST_F(Sessions, RestartWithinThePauseKeepsTheNewSocket) {
  make(std::chrono::milliseconds(2000));
  ASSERT_FALSE(manager->StartPCAPSession("", 0, 0, "", kKey));
  ASSERT_FALSE(manager->StopPCAPSession(kKey));
  ASSERT_FALSE(manager->StartPCAPSession("", 0, 0, "", kKey));
  // The second session's socket (its inode number may be the first one's:
  // the file system gives a freed number out again).
  struct stat second {};
  ASSERT_EQ(::stat(path().c_str(), &second), 0);
  // The first session's task has ended by now; the file is the second's.
  std::this_thread::sleep_for(500ms);
  struct stat now {};
  ASSERT_EQ(::stat(path().c_str(), &now), 0) << "the first session removed the second one's socket";
  EXPECT_EQ(now.st_ino, second.st_ino);
  auto c = consume();
  waitAttached();
  manager->SendFrameToPCAP(dot11(0x08, 1), kKey);
  EXPECT_EQ(next(*c), dot11(0x08, 1));
}

TEST_F(Sessions, ShutdownEndsEverySession) {
  testing::LogCapture log(3);
  ASSERT_FALSE(manager->StartPCAPSession("", 0, 0, "", kKey));
  ASSERT_FALSE(manager->StartPCAPSession("", 0, 0, "", kOther));  // no consumer ever comes
  auto c = consume();
  waitAttached();
  manager->SendFrameToPCAP(dot11(0x08, 1), kKey);
  EXPECT_EQ(next(*c), dot11(0x08, 1));
  manager->Shutdown();
  EXPECT_EQ(next(*c), std::nullopt);
  EXPECT_TRUE(tasks.WaitFor(5s));
  EXPECT_FALSE(manager->GetPCAPState(kKey).second);
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(path(kOther)));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr(std::string("PCAP session ") + kOther + " cancelled while waiting for consumer"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("unexpected pcap consumer")));
}

}  // namespace
}  // namespace zephrin::capture
