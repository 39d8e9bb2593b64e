// zephrin-frame-bench: the simulator's frame path at full load, beside two
// yardsticks measured in the same run (zephrin-bench-relay):
//   relay  forwards as the simulator must (queue of 100 per receiver, one
//          "injectFrame" at a time per receiver, waiting for each reply);
//   bare   writes every "injectFrame" at once without waiting (what the
//          waiting costs; not a target).
//
// For each N it makes N radio sides of its own in one lab (plain sockets,
// every call answered at once, one channel, distinct positions from the
// test database) and connects all three media to them at the same time; a
// run sends over one medium's connections only, so the three are measured
// one after the other on the same radios. Every frame carries 1,500 bytes of
// 802.11 body. Runs:
//   W = 1, 4, 32   every radio keeps W "sendFrame" calls outstanding (the
//                  next call goes out when an answer comes back);
//   paced          every radio sends R frames/s on a schedule, not waiting
//                  for answers; R halves from 1,000 until the relay and the
//                  simulator both drop nothing. A medium that stops reading
//                  holds a radio's frames back: past 1 MiB of them the
//                  radio loses the frames it is due to send (they count as
//                  offered and dropped), so no backlog outlives its run.
// Per run: offered injections/s (frames sent times receivers, over the
// sending time), delivered injections/s, drops (offered minus delivered),
// latency from "sendFrame" written to "injectFrame" read (p50, p99, max),
// and the medium's CPU time (user + system, all threads) per delivered
// injection; the simulator's rows also give its ratios to both yardsticks.
//
// Then the simulator alone with consumers of its frames (consumers.hpp), at
// W = 32 and at the last paced rate: once with a client reading the live
// feed, once with 256 of them (what it serves at most), once with a capture
// on every sender whose stream a fake controller reads (TLS on port 443). Port 443 and the capture directories under
// /var/local belong to the host, so the benchmark runs itself through
// zephrin/testing/private_host.sh (root: namespaces of its own) when it is
// not in one already.
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench/zephrin/consumers.hpp"
#include "bench/zephrin/wire.hpp"
#include "common/cli/flags.hpp"
#include "common/net/tls_testing.hpp"
#include "common/proc/spawn.hpp"
#include "common/testing/http_client_testing.hpp"
#include "common/testing/port_testing.hpp"
#include "zephrin/database/database_manager.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFreqMHz = 2437;
constexpr size_t kBodyBytes = 1500;
constexpr const char* kTestDatabase = "/tmp/zephrin_test.db";
constexpr const char* kWirelessInfo =
    R"j({"interfaces":[{"name":"wlan0","type":"managed","ssid":"bench","channel":"6 (2437 MHz)"}]})j";
// Where the 802.11 body starts in the messages built below: the 20-byte
// header, the 12-byte transmitter attribute, the frame attribute's own
// header. A multiple of 3, so its base64 starts at a whole group.
constexpr size_t kBodyOffset = 36;
constexpr size_t kTagB64Offset = kBodyOffset / 3 * 4;
constexpr size_t kTagB64Len = 16;  // 12 bytes: radio index (4), sequence number (8)
// Send times are kept per radio in a ring: far more than a frame can fall
// behind its sender before it is delivered or dropped.
constexpr size_t kRing = 1 << 16;
// A paced radio's frames waiting to be written to a medium, at most (bytes).
constexpr size_t kOutboxLimit = 1 << 20;
// The feed clients of the run with many: as many as the simulator serves.
constexpr int kManyFeedClients = 256;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::string uuid() {
  static std::mt19937_64 rng{std::random_device{}()};
  const uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

struct Cpu {
  double user = 0, sys = 0;
  uint64_t switches = 0;  // context switches, voluntary and not, of the threads alive now
};

// Context switches of every thread of a process now alive (a thread that
// has ended takes its count with it; the media keep their threads for the
// whole of a run).
uint64_t switchesOf(pid_t pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// User and system CPU time of a process, all its threads, and its threads'
// context switches.
Cpu cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick, switchesOf(pid)};
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A mac80211_hwsim frame message as a radio's driver hands it over: the
// transmitter address, the frame, flags and the frequency.
std::vector<uint8_t> frameMessage(uint32_t radio) {
  std::vector<uint8_t> m(20, 0);
  m[4] = 0x1e;
  m[16] = 2;  // HWSIM_CMD_FRAME
  m[17] = 1;
  const auto attr = [&m](uint16_t type, const uint8_t* p, size_t n) {
    const auto len = static_cast<uint16_t>(4 + n);
    m.push_back(static_cast<uint8_t>(len));
    m.push_back(static_cast<uint8_t>(len >> 8));
    m.push_back(static_cast<uint8_t>(type));
    m.push_back(static_cast<uint8_t>(type >> 8));
    m.insert(m.end(), p, p + n);
    while (m.size() % 4) m.push_back(0);
  };
  const auto u32 = [&attr](uint16_t type, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    attr(type, b, 4);
  };
  const uint8_t transmitter[6] = {0x42, 0x00, 0x00, 0x00, static_cast<uint8_t>(radio >> 8),
                                  static_cast<uint8_t>(radio)};
  std::vector<uint8_t> body(kBodyBytes, 0x5a);
  attr(2, transmitter, sizeof transmitter);  // HWSIM_ATTR_ADDR_TRANSMITTER
  attr(3, body.data(), body.size());         // HWSIM_ATTR_FRAME
  u32(4, 0);                                 // HWSIM_ATTR_FLAGS
  u32(19, kFreqMHz);                         // HWSIM_ATTR_FREQ
  const auto total = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(total >> (8 * i));
  return m;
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
    sqlite3_exec(db_, zephrin::database::kTestNodeTableSQL, nullptr, nullptr, nullptr);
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

// What the radios of one run share.
struct RunState {
  std::atomic<size_t> medium{0};   // which connection of each radio sends
  std::atomic<bool> sending{false};
  std::atomic<bool> windowed{false};  // answers trigger the next call
  std::vector<std::unique_ptr<std::atomic<int64_t>[]>> sent_at;  // per radio: ring of send times (ns)
};

class Radio;

// One medium's connection to a radio. Its reader never waits for a write:
// what the radio sends goes into an outbox that the link's writer thread
// drains, so that a medium whose reader blocks while writing to the radio
// can never wait on a radio that blocks while writing to it.
struct Link {
  Radio* radio = nullptr;
  size_t medium = 0;
  int fd = -1;
  std::mutex write_mu;
  std::condition_variable write_cv;
  std::string outbox;                    // guarded by write_mu
  bool writing = false;                  // the writer thread is writing; guarded by write_mu
  bool closing = false;                  // guarded by write_mu
  std::thread reader, writer;
  uint64_t next_id = 1;                  // guarded by write_mu
  std::atomic<int64_t> outstanding{0};   // "sendFrame" calls without an answer
  std::atomic<uint64_t> mac_id{UINT64_MAX};
  std::atomic<bool> mac_done{false};
  std::atomic<uint64_t> polls{0};        // "getWirelessInfo" answered
  std::atomic<uint64_t> injected{0};
  std::atomic<int64_t> last_inject_ns{0};
  std::mutex lat_mu;
  std::vector<uint32_t> latencies_us;    // guarded by lat_mu
};

class Radio {
 public:
  Radio(std::string path, uint32_t index, RunState* run) : path_(std::move(path)), index_(index), run_(run) {
    const auto msg = frameMessage(index);
    const std::string b64 = bench::Base64(msg.data(), msg.size());
    head_ = ",\"jsonrpc\":\"2.0\",\"method\":\"sendFrame\",\"params\":\"" + b64.substr(0, kTagB64Offset);
    tail_ = b64.substr(kTagB64Offset + kTagB64Len) + "\"}";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size() + 1, sizeof addr.sun_path - 1));
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Radio() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::unique_ptr<Link>> links;
    {
      std::lock_guard<std::mutex> g(mu_);
      links.swap(links_);
    }
    for (auto& l : links) {
      ::shutdown(l->fd, SHUT_RDWR);
      std::lock_guard<std::mutex> g(l->write_mu);
      l->closing = true;
      l->write_cv.notify_all();
    }
    for (auto& l : links) {
      l->reader.join();
      l->writer.join();
      ::close(l->fd);
    }
    ::unlink(path_.c_str());
  }

  size_t Links() {
    std::lock_guard<std::mutex> g(mu_);
    return links_.size();
  }
  Link& link(size_t medium) {
    std::lock_guard<std::mutex> g(mu_);
    return *links_.at(medium);
  }

  bool WaitLinks(size_t n, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Links() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // "macRequest" over one medium's connection, and its answer.
  bool MacRequest(size_t medium, Clock::duration limit) {
    Link& l = link(medium);
    {
      std::lock_guard<std::mutex> g(l.write_mu);
      const uint64_t id = l.next_id++;
      l.mac_id = id;
      bench::AppendFrame(l.outbox, "{\"id\":" + std::to_string(id) +
                                       ",\"jsonrpc\":\"2.0\",\"method\":\"macRequest\",\"params\":{\"count\":1}}");
      l.write_cv.notify_one();
    }
    const auto until = Clock::now() + limit;
    while (!l.mac_done) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Appends `n` "sendFrame" calls to the link's outbox and notes their send
  // time; the caller holds the link's write lock.
  void appendFrames(Link& l, size_t n) {
    std::string& out = l.outbox;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t seq = next_seq_++;
      uint8_t tag[12];
      std::memcpy(tag, &index_, 4);
      std::memcpy(tag + 4, &seq, 8);
      // Written straight into the outbox: {"id":N + head + tag + tail.
      char id[24];
      const int id_len = std::snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(l.next_id++));
      bench::AppendUvarint(out, 6 + static_cast<size_t>(id_len) + head_.size() + kTagB64Len + tail_.size());
      out += "{\"id\":";
      out.append(id, static_cast<size_t>(id_len));
      out += head_;
      bench::AppendBase64(out, tag, sizeof tag);
      out += tail_;
      run_->sent_at[index_][seq & (kRing - 1)].store(nowNs(), std::memory_order_relaxed);
      l.outstanding.fetch_add(1, std::memory_order_relaxed);
      sent_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Sends `n` frames over the link now (windowed runs).
  void Send(size_t medium, size_t n) {
    Link& l = link(medium);
    std::lock_guard<std::mutex> g(l.write_mu);
    appendFrames(l, n);
    l.write_cv.notify_one();
  }

  // Sends `n` frames on the radio's schedule (paced runs). A radio whose
  // medium has stopped reading cannot put frames out: with kOutboxLimit
  // bytes waiting to be written, the frames due are lost at the radio
  // (offered, never delivered). Otherwise a medium that falls behind would
  // leave a backlog that floods the runs after it.
  void SendPaced(size_t medium, size_t n) {
    Link& l = link(medium);
    std::lock_guard<std::mutex> g(l.write_mu);
    if (l.outbox.size() >= kOutboxLimit) {
      sent_.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    appendFrames(l, n);
    l.write_cv.notify_one();
  }

  uint64_t TakeSent() { return sent_.exchange(0); }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard<std::mutex> g(mu_);
      auto l = std::make_unique<Link>();
      l->radio = this;
      l->medium = links_.size();
      l->fd = fd;
      Link* raw = l.get();
      l->reader = std::thread([this, raw] { readLoop(*raw); });
      l->writer = std::thread([raw] { writeLoop(*raw); });
      links_.push_back(std::move(l));
    }
  }

  static void writeLoop(Link& l) {
    std::string out;
    std::unique_lock<std::mutex> lock(l.write_mu);
    for (;;) {
      l.write_cv.wait(lock, [&] { return l.closing || !l.outbox.empty(); });
      if (l.closing) return;
      out.clear();
      out.swap(l.outbox);
      l.writing = true;
      lock.unlock();
      const bool ok = bench::WriteAll(l.fd, out);
      lock.lock();
      l.writing = false;
      if (!ok) return;
    }
  }

  void readLoop(Link& l) {
    bench::FrameReader in(l.fd);
    std::string out;
    std::vector<uint32_t> lat;
    int64_t chunk_ns = 0;
    const auto now = [&] { return chunk_ns ? chunk_ns : (chunk_ns = nowNs()); };
    size_t more = 0;  // answers that call for the next frame
    const auto onMessage = [&](std::string_view m) {
      const auto method = bench::TextMember(m.substr(0, 96), "method");
      if (!method) {
        const auto id = bench::LeadingId(m);
        if (id && *id == l.mac_id) {
          l.mac_done = true;
          return;
        }
        l.outstanding.fetch_sub(1, std::memory_order_relaxed);
        if (run_->windowed && run_->sending && run_->medium == l.medium) ++more;
        return;
      }
      const std::string_view id = bench::IdText(m);
      std::string_view result = R"({"status":"ok"})";
      if (*method == "injectFrame") {
        result = R"({"status":"injected"})";
        l.injected.fetch_add(1, std::memory_order_relaxed);
        l.last_inject_ns.store(now(), std::memory_order_relaxed);
        const auto params = bench::TextMember(m, "params");
        uint8_t tag[12];
        if (params && params->size() >= kTagB64Offset + kTagB64Len &&
            bench::Base64Groups(params->substr(kTagB64Offset, kTagB64Len), tag)) {
          uint32_t from;
          uint64_t seq;
          std::memcpy(&from, tag, 4);
          std::memcpy(&seq, tag + 4, 8);
          if (from < run_->sent_at.size()) {
            const int64_t at = run_->sent_at[from][seq & (kRing - 1)].load(std::memory_order_relaxed);
            if (at > 0 && now() >= at) lat.push_back(static_cast<uint32_t>((now() - at) / 1000));
          }
        }
      } else if (*method == "getWirelessInfo") {
        result = kWirelessInfo;
        l.polls.fetch_add(1);
      }
      if (id.empty()) return;
      std::string json = "{\"id\":";
      json += id;
      json += ",\"result\":";
      json += result;
      json += ",\"jsonrpc\":\"2.0\"}";
      bench::AppendFrame(out, json);
    };
    for (;;) {
      out.clear();
      lat.clear();
      chunk_ns = 0;
      more = 0;
      if (!in.ReadSome(onMessage)) return;
      if (!lat.empty()) {
        std::lock_guard<std::mutex> g(l.lat_mu);
        l.latencies_us.insert(l.latencies_us.end(), lat.begin(), lat.end());
      }
      if (out.empty() && more == 0) continue;
      std::lock_guard<std::mutex> g(l.write_mu);
      l.outbox += out;
      if (more) appendFrames(l, more);
      // Answered at once when the line is free: written here as far as the
      // socket takes it without waiting, the rest by the writer.
      if (!l.writing && !l.outbox.empty()) {
        const ssize_t n = ::send(l.fd, l.outbox.data(), l.outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) l.outbox.erase(0, static_cast<size_t>(n));
      }
      if (!l.outbox.empty()) l.write_cv.notify_one();
    }
  }

  const std::string path_;
  const uint32_t index_;
  RunState* const run_;
  std::string head_, tail_;  // the "sendFrame" text around the tag
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;  // guarded by mu_; index = medium
  std::atomic<uint64_t> next_seq_{0};
  std::atomic<uint64_t> sent_{0};
};

struct Medium {
  std::string name;
  pid_t pid = -1;
};

struct Figures {
  double offered = 0, delivered = 0;  // injections/s
  uint64_t sent = 0;                  // "sendFrame" calls
  uint64_t drops = 0, injections = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double cpu_us = 0, sys_share = 0;  // per delivered injection; system time's share of it
  double switches = 0;               // the medium's context switches per delivered injection
};

class Bench {
 public:
  Bench(size_t n, const std::string& disc) : lab_(uuid()) {
    std::filesystem::create_directories(disc + "/" + lab_);
    for (size_t i = 0; i < n; ++i) nodes_.push_back(uuid());
    positions_ = std::make_unique<Positions>(nodes_);
    for (size_t i = 0; i < n; ++i) run_.sent_at.emplace_back(new std::atomic<int64_t>[kRing]());
    for (size_t i = 0; i < n; ++i)
      radios_.push_back(std::make_unique<Radio>(disc + "/" + lab_ + "/" + nodes_[i] + ".sock",
                                                static_cast<uint32_t>(i), &run_));
  }

  size_t size() const { return radios_.size(); }
  const std::vector<std::string>& nodes() const { return nodes_; }
  std::vector<std::unique_ptr<Radio>>& radios() { return radios_; }

  bool WaitLinks(size_t n) {
    for (auto& r : radios_)
      if (!r->WaitLinks(n, 20s)) return false;
    return true;
  }

  // One run over `medium`: windowed with `window` calls per radio, or paced
  // at `rate` frames/s per radio.
  Figures Run(const Medium& m, size_t medium, size_t window, double rate, double seconds) {
    const size_t n = radios_.size();
    for (auto& r : radios_) {
      Link& l = r->link(medium);
      l.injected = 0;
      l.last_inject_ns = 0;
      std::lock_guard<std::mutex> g(l.lat_mu);
      l.latencies_us.clear();
      (void)r->TakeSent();
    }
    run_.medium = medium;
    run_.windowed = window > 0;
    const Cpu cpu0 = cpuOf(m.pid);
    const int64_t t0 = nowNs();
    const int64_t until = t0 + static_cast<int64_t>(seconds * 1e9);
    run_.sending = true;
    std::vector<std::thread> pacers;
    if (window > 0) {
      for (auto& r : radios_) r->Send(medium, window);
      std::this_thread::sleep_for(std::chrono::nanoseconds(until - nowNs()));
    } else {
      for (size_t i = 0; i < n; ++i)
        pacers.emplace_back([&, i] {
          // Radios spread over the period, so that they do not all send at once.
          const double period_ns = 1e9 / rate;
          const double phase = period_ns * static_cast<double>(i) / static_cast<double>(n);
          uint64_t done = 0;
          for (;;) {
            const int64_t now = nowNs();
            if (now >= until) break;
            const double since = static_cast<double>(now - t0) - phase;
            const uint64_t due = since < 0 ? 0 : static_cast<uint64_t>(since / period_ns) + 1;
            if (due > done) {
              radios_[i]->SendPaced(medium, due - done);
              done = due;
            }
            const auto next = t0 + static_cast<int64_t>(phase + static_cast<double>(done) * period_ns);
            const int64_t wait = std::min(next, until) - nowNs();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
          }
        });
      for (auto& t : pacers) t.join();
    }
    run_.sending = false;
    const int64_t send_end = std::max(nowNs(), until);

    uint64_t sent = 0;
    for (auto& r : radios_) sent += r->TakeSent();
    const uint64_t expected = sent * (n - 1);
    // Drained: every call answered, and no injection for half a second (or
    // all of them in).
    const auto injected = [&] {
      uint64_t s = 0;
      for (auto& r : radios_) s += r->link(medium).injected.load();
      return s;
    };
    const auto answered = [&] {
      for (auto& r : radios_)
        if (r->link(medium).outstanding.load() > 0) return false;
      return true;
    };
    uint64_t last = injected();
    auto last_change = Clock::now();
    const auto give_up = Clock::now() + 30s;
    while (Clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      const uint64_t now = injected();
      if (now != last) {
        last = now;
        last_change = Clock::now();
      }
      if (answered() && (now >= expected || Clock::now() - last_change > 500ms)) break;
    }
    const Cpu cpu1 = cpuOf(m.pid);

    Figures f;
    f.sent = sent;
    f.injections = injected();
    int64_t last_inject = 0;
    std::vector<uint32_t> lat;
    for (auto& r : radios_) {
      Link& l = r->link(medium);
      last_inject = std::max(last_inject, l.last_inject_ns.load());
      std::lock_guard<std::mutex> g(l.lat_mu);
      lat.insert(lat.end(), l.latencies_us.begin(), l.latencies_us.end());
    }
    const double send_s = static_cast<double>(send_end - t0) / 1e9;
    const double deliver_s = static_cast<double>(std::max(last_inject, send_end) - t0) / 1e9;
    f.offered = static_cast<double>(expected) / send_s;
    f.delivered = static_cast<double>(f.injections) / deliver_s;
    f.drops = expected > f.injections ? expected - f.injections : 0;
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      f.p50_ms = lat[lat.size() / 2] / 1e3;
      f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1e3;
      f.max_ms = lat.back() / 1e3;
    }
    const double cpu = (cpu1.user - cpu0.user) + (cpu1.sys - cpu0.sys);
    if (f.injections) f.cpu_us = cpu / static_cast<double>(f.injections) * 1e6;
    if (cpu > 0) f.sys_share = (cpu1.sys - cpu0.sys) / cpu;
    if (f.injections && cpu1.switches >= cpu0.switches)
      f.switches = static_cast<double>(cpu1.switches - cpu0.switches) / static_cast<double>(f.injections);
    return f;
  }

 private:
  const std::string lab_;
  std::vector<std::string> nodes_;
  std::unique_ptr<Positions> positions_;
  RunState run_;
  std::vector<std::unique_ptr<Radio>> radios_;
};

std::string num(double v) {
  if (v >= 100) return fmt::format("{:.0f}", v);
  if (v >= 10) return fmt::format("{:.1f}", v);
  return fmt::format("{:.2f}", v);
}
// Thousands separated by commas.
std::string count(double v) {
  const std::string digits = fmt::format("{:.0f}", v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

void printRow(const std::string& run, const std::string& who, const Figures& f, const Figures* relay,
              const Figures* bare) {
  std::string ratios = " | | ";
  if (relay && bare)
    ratios = fmt::format(" | {} / {} / {} | {} / {} / {} ", ratio(f.delivered, relay->delivered),
                         ratio(f.p99_ms, relay->p99_ms), ratio(f.cpu_us, relay->cpu_us),
                         ratio(f.delivered, bare->delivered), ratio(f.p99_ms, bare->p99_ms),
                         ratio(f.cpu_us, bare->cpu_us));
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s (%.0f%%) | %.2f%s|\n", run.c_str(), who.c_str(),
              count(f.offered).c_str(), count(f.delivered).c_str(), count(static_cast<double>(f.drops)).c_str(),
              num(f.p50_ms).c_str(), num(f.p99_ms).c_str(), num(f.max_ms).c_str(), num(f.cpu_us).c_str(),
              f.sys_share * 100, f.switches, ratios.c_str());
  std::fflush(stdout);
}

struct Plan {
  double seconds = 5;
  std::vector<size_t> windows{1, 4, 32};
  double max_rate = 1000, min_rate = 15;  // no paced runs when max_rate is 0
  bool consumers = true;                  // the feed and capture runs
};

// The last run's figures of the simulator without consumers, and with each.
struct ConsumerRow {
  std::string label;
  size_t window = 0;
  double rate = 0;
  Figures plain;
};

void printConsumerRow(const std::string& label, const std::string& who, const Figures& f, const Figures& plain,
                      const std::string& consumed) {
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", label.c_str(), who.c_str(),
              count(f.delivered).c_str(), count(static_cast<double>(f.drops)).c_str(), num(f.p50_ms).c_str(),
              num(f.p99_ms).c_str(), num(f.cpu_us).c_str(), ratio(f.cpu_us, plain.cpu_us).c_str(), consumed.c_str());
  std::fflush(stdout);
}

int runOne(size_t n, const Plan& plan, const std::string& zephrin, const std::string& relay) {
  const double seconds = plan.seconds;
  zephrin::testing::TempDir tmp;
  const std::string disc = tmp / "d";
  // The simulator picks its test database when the path it is started by
  // says "test".
  const std::string argv0 = tmp / "zephrin-test";
  std::filesystem::create_symlink(zephrin, argv0);
  Bench bench(n, disc);

  const int port = common::testing::FreePort(true);
  // Nobody listens at the web server's address: the interface events stay
  // out of the way.
  std::vector<std::string> env{fmt::format("WEBSERVER_URL=http://127.0.0.1:{}", common::testing::FreePort(true))};
  std::unique_ptr<bench::Controller> controller;
  if (plan.consumers) {
    // The controller's certificate, from an authority only this run's
    // simulator trusts; the controller is up before the simulator dials it.
    const std::string certs = tmp / "certs";
    std::filesystem::create_directories(certs);
    if (!common::net::testing::MakeTestCertificates(certs)) {
      std::fprintf(stderr, "cannot make the controller's certificates with openssl\n");
      return 1;
    }
    try {
      controller = std::make_unique<bench::Controller>(certs + "/localhost.pem", certs + "/localhost-key.pem");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    env.push_back("SSL_CERT_FILE=" + certs + "/ca.pem");
    env.push_back("SSL_CERT_DIR=" + certs + "/none");
  }
  auto z = zephrin::testing::ZephrinProcess::Start(
      tmp.path(), {{"-virtio-discovery-dir", disc, "-listen", fmt::format("127.0.0.1:{}", port), "-logtostderr"},
                   argv0,
                   env,
                   {}});
  if (!z) {
    std::fprintf(stderr, "cannot start zephrin: %s\n", z.error().Message().c_str());
    return 1;
  }
  if (!bench.WaitLinks(1)) {
    std::fprintf(stderr, "radios did not attach to zephrin\n%s", (*z)->Stderr().c_str());
    return 1;
  }
  for (auto& r : bench.radios())
    if (!r->MacRequest(0, 10s)) {
      std::fprintf(stderr, "zephrin did not answer macRequest\n%s", (*z)->Stderr().c_str());
      return 1;
    }

  std::vector<Medium> media{{"zephrin", (*z)->pid()}, {"relay", -1}, {"bare", -1}};
  const auto stopRelays = [&] {
    for (size_t i = 1; i < media.size(); ++i) {
      if (media[i].pid <= 0) continue;
      ::kill(media[i].pid, SIGTERM);
      int st;
      ::waitpid(media[i].pid, &st, 0);
      media[i].pid = -1;
    }
  };
  for (size_t i = 1; i < media.size(); ++i) {
    common::proc::SpawnOptions so;
    so.path = relay;
    so.args = {relay, "-dir", disc, "-mode", i == 1 ? "forward" : "bare"};
    auto pid = common::proc::Spawn(so);
    if (!pid) {
      std::fprintf(stderr, "cannot start the relay: %s\n", pid.error().Message().c_str());
      stopRelays();
      return 1;
    }
    media[i].pid = *pid;
    if (!bench.WaitLinks(i + 1)) {
      std::fprintf(stderr, "radios did not attach to the relay\n");
      stopRelays();
      return 1;
    }
  }
  // Every radio polled once by the simulator (ready for frames), and every
  // path used once.
  const auto polled = [&] {
    for (auto& r : bench.radios())
      if (r->link(0).polls.load() == 0) return false;
    return true;
  };
  for (int i = 0; i < 500 && !polled(); ++i) std::this_thread::sleep_for(20ms);
  for (size_t m = 0; m < media.size(); ++m) (void)bench.Run(media[m], m, 1, 0, 1);

  std::printf("\nN = %zu radios (%zu receivers per frame), %zu bytes of 802.11 body, load average %s\n\n", n, n - 1,
              kBodyBytes, loadAverage().c_str());
  std::printf("| run | medium | offered inj/s | delivered inj/s | drops | p50 ms | p99 ms | max ms | CPU µs/inj (sys) "
              "| switches/inj | zephrin/relay: delivered / p99 / CPU | zephrin/bare: delivered / p99 / CPU |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  double best_paced = 0, worst_window = 0;
  const auto series = [&](const std::string& label, size_t window, double rate) {
    std::vector<Figures> f;
    for (size_t m = 0; m < media.size(); ++m) f.push_back(bench.Run(media[m], m, window, rate, seconds));
    printRow(label, media[0].name, f[0], &f[1], &f[2]);
    printRow("", media[1].name, f[1], nullptr, nullptr);
    printRow("", media[2].name, f[2], nullptr, nullptr);
    return f;
  };
  for (size_t w : plan.windows) {
    const auto f = series(fmt::format("W = {}", w), w, 0);
    worst_window = worst_window == 0 ? f[0].delivered : std::min(worst_window, f[0].delivered);
  }
  std::vector<ConsumerRow> consumer_rows;
  if (!plan.windows.empty())
    consumer_rows.push_back({fmt::format("W = {}", plan.windows.back()), plan.windows.back(), 0, {}});
  // The highest rate at which the relay drops nothing, and the simulator's
  // figures there.
  std::optional<std::pair<double, std::vector<Figures>>> relay_clean;
  for (double rate = plan.max_rate; rate > 0 && rate >= plan.min_rate; rate /= 2) {
    const auto f = series(fmt::format("{} /s", num(rate)), 0, rate);
    best_paced = std::max(best_paced, f[0].delivered);
    if (!relay_clean && f[1].drops == 0) relay_clean.emplace(rate, f);
    if (f[0].drops == 0 && f[1].drops == 0) {
      consumer_rows.push_back({fmt::format("{} /s", num(rate)), 0, rate, {}});
      break;
    }
  }
  std::printf("\nzephrin under overload: lowest delivered %s inj/s = %.0f%% of its best paced %s inj/s; load average "
              "now %s\n",
              count(worst_window).c_str(), best_paced > 0 ? worst_window / best_paced * 100 : 0,
              count(best_paced).c_str(), loadAverage().c_str());
  if (relay_clean) {
    const auto& [rate, f] = *relay_clean;
    std::printf("at %s frames/s per radio, the highest rate at which the relay drops nothing: zephrin drops %s, "
                "p99 %s of the relay's, CPU per injection %s of the relay's\n",
                num(rate).c_str(), count(static_cast<double>(f[0].drops)).c_str(), ratio(f[0].p99_ms, f[1].p99_ms).c_str(),
                ratio(f[0].cpu_us, f[1].cpu_us).c_str());
  }
  std::fflush(stdout);

  if (plan.consumers && !consumer_rows.empty()) {
    if (!(*z)->WaitLog("PCAP mux connected to demux on controller", 20s)) {
      std::fprintf(stderr, "the capture multiplexer did not reach the controller\n%s", (*z)->Stderr().c_str());
      stopRelays();
      return 1;
    }
    std::printf("\nN = %zu, zephrin with consumers of its frames: a client reading the live feed; a capture on "
                "each of the %zu senders, streamed to a controller over TLS\n\n",
                n, n);
    std::printf("| run | zephrin | delivered inj/s | drops | p50 ms | p99 ms | CPU µs/inj | CPU / without | "
                "consumed |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    const auto http = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      common::testing::HttpOptions o;
      o.ipv4 = true;
      return common::testing::Http(port, method, "/api/v0/wireless" + path, body, {}, o);
    };
    std::map<std::string, int> attached;
    std::vector<std::string> feedRatios;
    for (auto& row : consumer_rows) {
      // Without consumers, measured again beside the runs with them.
      row.plain = bench.Run(media[0], 0, row.window, row.rate, seconds);
      printConsumerRow(row.label, "without", row.plain, row.plain, "");

      std::string err;
      auto feed = bench::FeedClient::Connect(port, &err);
      if (!feed) {
        std::fprintf(stderr, "cannot read the live feed: %s\n", err.c_str());
        stopRelays();
        return 1;
      }
      const Figures ff = bench.Run(media[0], 0, row.window, row.rate, seconds);
      for (int i = 0; i < 100 && feed->Records() < ff.injections && !feed->Ended(); ++i)
        std::this_thread::sleep_for(10ms);
      std::string consumed = fmt::format("{} of {} records", count(static_cast<double>(feed->Records())),
                                         count(static_cast<double>(ff.injections)));
      if (feed->Ended()) consumed += " (closed: " + feed->EndReason() + ")";
      feed.reset();
      printConsumerRow("", "feed", ff, row.plain, consumed);

      // As many feed clients as the simulator serves (256), each with the
      // system's default receive buffer: the frames must be delivered as
      // without them.
      std::vector<std::unique_ptr<bench::FeedClient>> many;
      for (int i = 0; i < kManyFeedClients; ++i) {
        auto c = bench::FeedClient::Connect(port, &err, 0);
        if (!c) {
          std::fprintf(stderr, "cannot read the live feed with client %d: %s\n", i + 1, err.c_str());
          stopRelays();
          return 1;
        }
        many.push_back(std::move(c));
      }
      const Figures fm = bench.Run(media[0], 0, row.window, row.rate, seconds);
      const auto manyRecords = [&] {
        uint64_t sum = 0;
        for (const auto& c : many) sum += c->Records();
        return sum;
      };
      for (int i = 0; i < 100 && manyRecords() < fm.injections * many.size(); ++i) std::this_thread::sleep_for(10ms);
      size_t closed = 0;
      for (const auto& c : many) closed += c->Ended() ? 1 : 0;
      std::string consumedMany = fmt::format("{} of {} records", count(static_cast<double>(manyRecords())),
                                             count(static_cast<double>(fm.injections * many.size())));
      if (closed) consumedMany += fmt::format(" ({} clients closed)", closed);
      many.clear();
      printConsumerRow("", fmt::format("feed x{}", kManyFeedClients), fm, row.plain, consumedMany);
      feedRatios.push_back(fmt::format("{}: delivered {} / p50 {} / p99 {} of the run without", row.label,
                                       ratio(fm.delivered, row.plain.delivered), ratio(fm.p50_ms, row.plain.p50_ms),
                                       ratio(fm.p99_ms, row.plain.p99_ms)));

      // Every session pauses before it takes its consumer: all are started
      // first, then awaited.
      for (const auto& node : bench.nodes()) {
        const auto a = http("POST", "/pcap", fmt::format(R"({{"node_id":"{}"}})", node));
        if (a.status != 201) {
          std::fprintf(stderr, "capture of %s refused: %d %s\n", node.c_str(), a.status, a.body.c_str());
          stopRelays();
          return 1;
        }
      }
      for (const auto& node : bench.nodes()) {
        if (!(*z)->WaitLog("Consumer added to PCAP session " + node + ". Ready to receive packets.", 20s,
                           ++attached[node])) {
          std::fprintf(stderr, "capture of %s did not start\n%s", node.c_str(), (*z)->Stderr().c_str());
          stopRelays();
          return 1;
        }
      }
      const auto c0 = controller->counts();
      const Figures fc = bench.Run(media[0], 0, row.window, row.rate, seconds);
      for (int i = 0; i < 100 && controller->counts().packets - c0.packets < fc.sent; ++i)
        std::this_thread::sleep_for(10ms);
      const auto c1 = controller->counts();
      for (const auto& node : bench.nodes()) (void)http("DELETE", "/pcap/" + node);
      for (int i = 0; i < 500 && controller->counts().ends - c0.ends < n; ++i) std::this_thread::sleep_for(10ms);
      printConsumerRow("", "capture", fc, row.plain,
                       fmt::format("{} of {} frames", count(static_cast<double>(c1.packets - c0.packets)),
                                   count(static_cast<double>(fc.sent))));
    }
    std::printf("\nwith %d feed clients: %s\n", kManyFeedClients, fmt::format("{}", fmt::join(feedRatios, "; ")).c_str());
    std::printf("\nload average now %s\n", loadAverage().c_str());
    std::fflush(stdout);
  }

  stopRelays();
  (*z)->Signal(SIGTERM);
  (void)(*z)->WaitExit(10s);
  return 0;
}

// Whether this process runs in the namespaces private_host.sh makes.
bool inPrivateHost() {
  if (!std::getenv("ZEPHRIN_BENCH_PRIVATE_HOST")) return false;
  std::error_code e1, e2;
  const auto mine = std::filesystem::read_symlink("/proc/self/ns/net", e1);
  const auto init = std::filesystem::read_symlink("/proc/1/ns/net", e2);
  return !e1 && (e2 || mine != init);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  common::cli::FlagSet fs("zephrin-frame-bench");
  std::string* ns = fs.String("n", "2,10,50", "radio counts, comma-separated");
  std::string* seconds = fs.String("seconds", "5", "length of each run in seconds");
  std::string* windows = fs.String("w", "1,4,32", "calls each radio keeps outstanding, one run each; empty: none");
  std::string* max_rate = fs.String("max-rate", "1000", "first paced rate per radio, frames/s; 0: no paced runs");
  std::string* min_rate = fs.String("min-rate", "15", "lowest paced rate per radio, frames/s");
  std::string* zephrin = fs.String("zephrin", ZEPHRIN_BINARY, "the zephrin program");
  std::string* relay = fs.String("relay", RELAY_BINARY, "the relay program");
  bool* consumers = fs.Bool("consumers", true, "also runs with a live-feed client and with captures (root)");
  fs.ParseOrExit(argc, argv);
  if (*consumers && !inPrivateHost()) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "the feed and capture runs need root (port 443, /var/local); -consumers=false "
                           "leaves them out\n");
      return 1;
    }
    // Once more, in namespaces of its own.
    std::vector<char*> args{const_cast<char*>("/bin/sh"), const_cast<char*>(PRIVATE_HOST)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("ZEPHRIN_BENCH_PRIVATE_HOST", "1", 1);
    ::execv("/bin/sh", args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", PRIVATE_HOST, std::strerror(errno));
    return 1;
  }
  const auto numbers = [](const std::string& text) {
    std::vector<size_t> out;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ','))
      if (!item.empty()) out.push_back(std::stoul(item));
    return out;
  };
  Plan plan;
  plan.seconds = std::stod(*seconds);
  plan.windows = numbers(*windows);
  plan.max_rate = std::stod(*max_rate);
  plan.min_rate = std::stod(*min_rate);
  plan.consumers = *consumers;
  for (size_t n : numbers(*ns)) {
    if (n < 2) continue;
    if (int rc = runOne(n, plan, *zephrin, *relay)) return rc;
  }
  return 0;
}
