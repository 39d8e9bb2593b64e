// zephrin-frame-bench: the simulator's frame path under load, beside a
// minimal relay of ours (zephrin-bench-relay) as the yardstick.
//
// For each N it starts the built zephrin with N fake radio sides in one lab
// (all ready, one channel, distinct positions from the test database), and
// has every radio send frames with 1,500 bytes of payload on that channel:
//   - an overload run, unpaced: how many frames the simulator injects per
//     second and how many its full queues drop;
//   - a paced run at a rate without drops, measured for the simulator and
//     then, on the same radios, for the relay; the simulator's figures are
//     also given as ratios to the relay's.
// Latency runs from the sender's "sendFrame" to the receiver's
// "injectFrame"; CPU time is the process's user + system time per injected
// frame.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/cli/flags.hpp"
#include "common/proc/spawn.hpp"
#include "zephrin/database/database_manager.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"
#include "zephrin/util/base64.hpp"

namespace {

using namespace std::chrono_literals;
using zephrin::testing::FakeRadio;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFreqMHz = 2437;
constexpr size_t kPayloadBytes = 1500;
// Where the frame payload starts in the messages HwsimFrameMessage builds:
// the 20-byte header, the 12-byte transmitter attribute, the frame
// attribute's own 4-byte header.
constexpr size_t kPayloadOffset = 36;
constexpr const char* kTestDatabase = "/tmp/zephrin_test.db";

std::string uuid() {
  static std::mt19937_64 rng{std::random_device{}()};
  const uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

// User + system CPU time of a process, all its threads.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The node rows of this run in the simulator's shared test database, keyed by
// this run's own node ids and removed again at the end.
class Positions {
 public:
  explicit Positions(const std::vector<std::string>& nodes) : nodes_(nodes) {
    if (sqlite3_open_v2(kTestDatabase, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK)
      return;
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, zephrin::kTestNodeTableSQL, nullptr, nullptr, nullptr);
    for (size_t i = 0; i < nodes.size(); ++i) {
      // On a circle of radius 50 grid units, pushed apart a little more per
      // node: every pair at its own distance.
      const double a = 2 * M_PI * static_cast<double>(i) / static_cast<double>(nodes.size());
      run("INSERT OR REPLACE INTO node (id, x, y, hostname) VALUES (?, ?, ?, 'bench')", nodes[i],
          50 * std::cos(a) + static_cast<double>(i), 50 * std::sin(a));
    }
  }
  ~Positions() {
    for (const auto& n : nodes_) run("DELETE FROM node WHERE id = ?", n);
    sqlite3_close(db_);
  }

 private:
  void run(const char* sql, const std::string& id, std::optional<double> x = {}, std::optional<double> y = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return;
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (x) sqlite3_bind_double(st, 2, *x);
    if (y) sqlite3_bind_double(st, 3, *y);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }

  std::vector<std::string> nodes_;
  sqlite3* db_ = nullptr;
};

struct Figures {
  uint64_t sent = 0, injected = 0, expected = 0;
  double seconds = 0, cpu = 0;
  double p50_ms = 0, p99_ms = 0;
  uint64_t dropped() const { return expected > injected ? expected - injected : 0; }
  double rate() const { return seconds > 0 ? static_cast<double>(injected) / seconds : 0; }
  double cpuPerFrameUs() const { return injected ? cpu / static_cast<double>(injected) * 1e6 : 0; }
};

// N radios in one lab, with the send times of every frame and the latency of
// every injection.
class Lab {
 public:
  Lab(const std::string& disc, size_t n) : lab_(uuid()) {
    std::filesystem::create_directories(disc + "/" + lab_);
    for (size_t i = 0; i < n; ++i) nodes_.push_back(uuid());
    positions_ = std::make_unique<Positions>(nodes_);
    FakeRadio::Options o;
    o.wireless_info = R"j({"interfaces":[{"name":"wlan0","type":"managed","ssid":"bench","channel":"6 (2437 MHz)"}]})j";
    o.record_injects = false;
    for (size_t i = 0; i < n; ++i) {
      auto r = FakeRadio::Listen(disc + "/" + lab_ + "/" + nodes_[i] + ".sock", o);
      if (!r) throw std::runtime_error(r.error().Message());
      radios_.push_back(std::move(*r));
      radios_.back()->OnInject([this](const zephrin::testing::Received& r) { onInject(r); });
    }
  }

  size_t size() const { return radios_.size(); }

  // Waits until every radio has `conns` connections and has asked for its MAC.
  bool Attach(int conns) {
    for (auto& r : radios_)
      if (!r->WaitConnections(conns, 20s)) return false;
    for (auto& r : radios_)
      if (!r->MacRequest(1)) return false;
    return true;
  }

  // Every radio sends frames for `seconds` (or until it sent `per_sender`),
  // at `rate` frames/s each (0: as fast as the answers come), and the
  // injections are counted until they stop coming.
  Figures Run(pid_t medium, double seconds, double rate, size_t per_sender) {
    {
      std::lock_guard<std::mutex> g(mu_);
      latencies_.clear();
      sent_at_.assign(radios_.size(), std::vector<Clock::time_point>(per_sender));
    }
    injected_ = 0;
    const double cpu0 = cpuSeconds(medium);
    const auto t0 = Clock::now();
    std::atomic<uint64_t> sent{0};
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> senders;
    for (size_t s = 0; s < radios_.size(); ++s)
      senders.emplace_back([&, s] {
        std::vector<uint8_t> payload(kPayloadBytes, 0x5a);
        for (size_t k = 0; k < per_sender && Clock::now() < until; ++k) {
          if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                                 std::chrono::duration<double>(k / rate)));
          const uint32_t idx = static_cast<uint32_t>(s);
          const uint64_t seq = k;
          std::memcpy(payload.data(), &idx, 4);
          std::memcpy(payload.data() + 4, &seq, 8);
          const auto msg = zephrin::testing::HwsimFrameMessage(payload, kFreqMHz);
          sent_at_[s][k] = Clock::now();
          if (radios_[s]->SendFrame(msg)) sent.fetch_add(1);
        }
      });
    for (auto& t : senders) t.join();
    // Drained: nothing more arrived for half a second.
    uint64_t last = injected_.load();
    auto last_change = Clock::now();
    const uint64_t expected = sent.load() * (radios_.size() - 1);
    while (Clock::now() - last_change < 500ms && injected_.load() < expected) {
      std::this_thread::sleep_for(20ms);
      if (injected_.load() != last) {
        last = injected_.load();
        last_change = Clock::now();
      }
    }
    Figures f;
    f.seconds = std::chrono::duration<double>((injected_.load() < expected ? last_change : Clock::now()) - t0).count();
    f.cpu = cpuSeconds(medium) - cpu0;
    f.sent = sent.load();
    f.injected = injected_.load();
    f.expected = expected;
    std::lock_guard<std::mutex> g(mu_);
    if (!latencies_.empty()) {
      std::sort(latencies_.begin(), latencies_.end());
      f.p50_ms = latencies_[latencies_.size() / 2] * 1e3;
      f.p99_ms = latencies_[std::min(latencies_.size() - 1, latencies_.size() * 99 / 100)] * 1e3;
    }
    return f;
  }

 private:
  void onInject(const zephrin::testing::Received& r) {
    const auto at = r.at;
    injected_.fetch_add(1);
    if (!r.params.is_string()) return;
    // Only the 12 bytes that name the frame are decoded.
    const auto& b64 = r.params.get_string();
    const size_t from = kPayloadOffset / 3 * 4;
    if (b64.size() < from + 16) return;
    auto head = zephrin::util::Base64Decode(std::string_view(b64.data() + from, 16));
    if (!head || head->size() < 12) return;
    uint32_t idx;
    uint64_t seq;
    std::memcpy(&idx, head->data(), 4);
    std::memcpy(&seq, head->data() + 4, 8);
    std::lock_guard<std::mutex> g(mu_);
    if (idx < sent_at_.size() && seq < sent_at_[idx].size())
      latencies_.push_back(std::chrono::duration<double>(at - sent_at_[idx][seq]).count());
  }

  const std::string lab_;
  std::vector<std::string> nodes_;
  std::unique_ptr<Positions> positions_;
  std::vector<std::unique_ptr<FakeRadio>> radios_;
  std::atomic<uint64_t> injected_{0};
  std::mutex mu_;
  std::vector<std::vector<Clock::time_point>> sent_at_;  // written before the frame is sent
  std::vector<double> latencies_;                         // guarded by mu_
};

void print(const char* who, const Figures& f) {
  std::printf("    %-8s sent %7llu  injected %8llu  %9.0f frames/s  dropped %7llu  latency p50 %7.3f ms  p99 %8.3f ms  "
              "CPU %6.2f us/frame\n",
              who, static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.injected), f.rate(),
              static_cast<unsigned long long>(f.dropped()), f.p50_ms, f.p99_ms, f.cpuPerFrameUs());
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

int runOne(size_t n, double seconds, const std::string& zephrin, const std::string& relay) {
  zephrin::testing::TempDir tmp;
  const std::string disc = tmp / "d";
  // The simulator picks its test database when the path it is started by
  // says "test".
  const std::string argv0 = tmp / "zephrin-test";
  std::filesystem::create_symlink(zephrin, argv0);
  Lab lab(disc, n);

  auto z = zephrin::testing::ZephrinProcess::Start(
      tmp.path(), {{"-virtio-discovery-dir", disc, "-listen", "127.0.0.1:0", "-logtostderr"}, argv0, {}, {}});
  if (!z) {
    std::fprintf(stderr, "cannot start zephrin: %s\n", z.error().Message().c_str());
    return 1;
  }
  if (!lab.Attach(1)) {
    std::fprintf(stderr, "radios did not attach to zephrin\n%s", (*z)->Stderr().c_str());
    return 1;
  }
  // Warm-up: every radio ready (its first poll answered) and every path used.
  (void)lab.Run((*z)->pid(), 5, 0, 20);

  std::printf("N = %zu radios, %zu receivers per frame, %zu bytes of payload on %u MHz\n", n, n - 1, kPayloadBytes,
              kFreqMHz);
  const Figures over = lab.Run((*z)->pid(), seconds, 0, 1'000'000);
  std::printf("  overload (unpaced)\n");
  print("zephrin", over);

  // Paced: start at half of what the overload run injected, halve until no
  // frame is dropped.
  double per_sender = std::max(10.0, over.rate() / 2 / static_cast<double>(n * (n - 1)));
  Figures paced;
  for (int attempt = 0; attempt < 5; ++attempt) {
    paced = lab.Run((*z)->pid(), seconds + 1, per_sender, static_cast<size_t>(per_sender * seconds));
    if (paced.dropped() == 0) break;
    per_sender /= 2;
  }
  (*z)->Signal(SIGTERM);
  (void)(*z)->WaitExit(10s);

  std::printf("  paced at %.0f frames/s per radio (%.0f injections/s offered)\n", per_sender,
              per_sender * static_cast<double>(n * (n - 1)));
  print("zephrin", paced);

  common::proc::SpawnOptions so;
  so.path = relay;
  so.args = {relay, "-dir", disc};
  auto pid = common::proc::Spawn(so);
  if (!pid) {
    std::fprintf(stderr, "cannot start the relay: %s\n", pid.error().Message().c_str());
    return 1;
  }
  if (!lab.Attach(2)) {
    std::fprintf(stderr, "radios did not attach to the relay\n");
    ::kill(*pid, SIGKILL);
    return 1;
  }
  (void)lab.Run(*pid, 5, 0, 20);
  const Figures base = lab.Run(*pid, seconds + 1, per_sender, static_cast<size_t>(per_sender * seconds));
  ::kill(*pid, SIGTERM);
  int st;
  ::waitpid(*pid, &st, 0);
  print("relay", base);
  std::printf("    ratio    zephrin/relay: frames/s %.2f  latency p50 %.2f  p99 %.2f  CPU per frame %.2f\n\n",
              ratio(paced.rate(), base.rate()), ratio(paced.p50_ms, base.p50_ms), ratio(paced.p99_ms, base.p99_ms),
              ratio(paced.cpuPerFrameUs(), base.cpuPerFrameUs()));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  common::cli::FlagSet fs("zephrin-frame-bench");
  std::string* ns = fs.String("n", "2,5,10,20", "radio counts, comma-separated");
  std::string* seconds = fs.String("seconds", "5", "length of each run in seconds");
  std::string* zephrin = fs.String("zephrin", ZEPHRIN_BINARY, "the zephrin program");
  std::string* relay = fs.String("relay", RELAY_BINARY, "the relay program");
  fs.ParseOrExit(argc, argv);
  const double secs = std::stod(*seconds);
  std::stringstream list(*ns);
  std::string item;
  while (std::getline(list, item, ',')) {
    const size_t n = std::stoul(item);
    if (n < 2) continue;
    if (int rc = runOne(n, secs, *zephrin, *relay)) return rc;
  }
  return 0;
}
