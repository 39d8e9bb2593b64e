// Test support for the start, stop, statistics and engine-event work: a
// service object built in the test process against the real engine, with
// node records registered directly and containers made with the docker
// program. Every container carries a label unique to the fixture and is
// removed in teardown.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/handlers.hpp"
#include "common/proc/spawn.hpp"
#include "kavrin/docker/real_client.hpp"
#include "kavrin/logging/logging.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

// Reaches the service's work functions and registry.
class RuntimeTestPeer {
 public:
  explicit RuntimeTestPeer(Kavrin& k) : k_(k) {}

  void Register(const NodePtr& node) {
    std::unique_lock<std::shared_mutex> g(k_.mu_);
    k_.containers_[node->Id] = node;
  }
  bool Registered(const UUID& id) { return k_.getCfg(id) != nullptr; }

  common::Error Start(const NodePtr& n) { return k_.start(n); }
  common::Error Stop(const NodePtr& n) { return k_.stop(n); }
  common::Result<bool> IsRunning(const NodePtr& n) { return k_.isRunning(n); }
  common::Error Exec(const std::string& id, const std::vector<std::string>& cmd) {
    return k_.execInContainer(id, cmd);
  }
  common::Result<Stats> RuntimeStats(const NodePtr& n) {
    std::unique_lock<std::shared_mutex> g(k_.mu_);
    return k_.runtimeStats(n);
  }
  void SymlinkDiffDisk(const NodePtr& n, const ContainerJSON& inspection) { k_.symlinkDiffDisk(n, inspection); }
  void KillProc(pid_t pid, const NodePtr& n) { k_.killProc(k_.log_, pid, n); }
  void SetStartPollLimit(std::chrono::milliseconds limit) { k_.startPollLimit_ = limit; }
  bool Ready() const { return k_.eventLoopConnected_.load(); }
  size_t Tasks() const { return k_.wg_.Count(); }

 private:
  Kavrin& k_;
};

namespace testing {

using namespace std::chrono_literals;

// Polls `pred` every 20 ms until it holds or `limit` passed.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct DockerRun {
  int code = -1;
  std::string out;  // one trailing newline removed
  std::string err;
};

// Runs the docker program. The test process has no reaper of its own (its
// signals are not routed to the service's signal hub), so collecting the
// child here is safe.
inline DockerRun Docker(std::vector<std::string> args) {
  common::proc::RunOptions o;
  o.spawn.path = "/usr/bin/docker";
  args.insert(args.begin(), "docker");
  o.spawn.args = std::move(args);
  o.capture_stderr = true;
  auto bg = common::Context::Background();
  auto r = common::proc::Run(*bg, o);
  DockerRun d;
  if (!r) {
    d.err = r.error().Message();
    return d;
  }
  d.code = r->exit_code;
  d.out = r->stdout_data;
  if (!d.out.empty() && d.out.back() == '\n') d.out.pop_back();
  d.err = r->stderr_data;
  return d;
}

inline std::string DockerApiVersion() {
  const char* v = std::getenv("DOCKER_API_VERSION");
  return v && *v ? v : "1.41";
}

// The client the service uses, made as the program makes it.
inline std::shared_ptr<DockerClient> EngineClient(const std::string& host = "") {
  auto c = NewRealDockerClientFromEnv([host](const char* name) -> std::optional<std::string> {
    std::string n = name;
    if (n == "DOCKER_API_VERSION") return DockerApiVersion();
    if (n == "DOCKER_HOST" && !host.empty()) return host;
    return SystemGetEnv(name);
  });
  if (!c) throw std::runtime_error("engine client: " + c.error().Message());
  return *c;
}

// Makes the test image once per process (scripts/test-image.sh does nothing
// when the engine has it already).
inline void EnsureTestImage() {
  static const bool made = [] {
    const char* src = std::getenv("ORRERY_SOURCE_DIR");
    common::proc::RunOptions o;
    o.spawn.path = std::string(src ? src : ".") + "/scripts/test-image.sh";
    o.spawn.args = {o.spawn.path};
    o.capture_stderr = true;
    auto bg = common::Context::Background();
    auto r = common::proc::Run(*bg, o);
    return r.ok() && r->Success();
  }();
  if (!made) throw std::runtime_error("scripts/test-image.sh failed");
}

// A connected event-socket client that answers pings, so that it stays
// connected for as long as a test needs.
class EventReader {
 public:
  explicit EventReader(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~EventReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The next line that is not a ping, without its newline; none on timeout.
  std::optional<std::string> Next(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find("\"action\":\"ping\"") != std::string::npos) {
          ::send(fd_, "pong\n", 5, MSG_NOSIGNAL);
          continue;
        }
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// The line of a node event as the event socket writes it.
inline std::string EventLine(const UUID& id, const std::string& action, const std::string& error = "") {
  std::string err = error.empty() ? "null" : "\"" + error + "\"";
  return "{\"error\":" + err + ",\"id\":\"" + id.String() + "\",\"action\":\"" + action + "\"}";
}

struct FixtureOptions {
  int64_t interval = 0;
  std::string dockerHost;  // empty: the real engine of the environment

  static FixtureOptions Interval(int64_t seconds) {
    FixtureOptions o;
    o.interval = seconds;
    return o;
  }
  static FixtureOptions Host(std::string host) {
    FixtureOptions o;
    o.dockerHost = std::move(host);
    return o;
  }
};

class ServiceFixture {
 public:
  explicit ServiceFixture(FixtureOptions fo = {}) {
    char tmpl[] = "/tmp/kvtXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    base_ = dir_ + "/base";
    ::mkdir(base_.c_str(), 0755);
    label_ = "orrery-test-run=" + NewUUID().String();
    EnsureTestImage();
    sink_ = std::make_shared<common::log::StringSink>();
    auto log = AppLogger(sink_, common::log::LevelDebug, false, true, false, false);
    ctx_ = common::Context::WithCancel(common::Context::Background());
    ServiceOptions o;
    o.SocketPath = dir_ + "/ev.sock";
    o.BaseDir = base_;
    o.ImageDir = dir_ + "/images";
    o.Day0privs = "netadmin";
    o.MountRegex = "^type=(volume|tmpfs)";
    o.Interval = fo.interval;
    auto k = NewKavrin(ctx_, o, log, EngineClient(fo.dockerHost));
    if (!k) throw std::runtime_error("NewKavrin: " + k.error().Message());
    k_ = *k;
    peer_ = std::make_unique<RuntimeTestPeer>(*k_);
  }

  ~ServiceFixture() {
    ctx_->Cancel();
    k_->Shutdown(false);
    auto ids = Docker({"ps", "-aq", "--filter", "label=" + label_});
    std::vector<std::string> rm{"rm", "-f"};
    size_t pos = 0;
    while (pos < ids.out.size()) {
      auto nl = ids.out.find('\n', pos);
      if (nl == std::string::npos) nl = ids.out.size();
      if (nl > pos) rm.push_back(ids.out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    if (rm.size() > 2) Docker(rm);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Kavrin& service() { return *k_; }
  RuntimeTestPeer& peer() { return *peer_; }
  common::ContextPtr ctx() { return ctx_; }
  std::string socketPath() const { return dir_ + "/ev.sock"; }
  const std::string& dir() const { return dir_; }

  // Creates a container of the test image carrying this fixture's label;
  // `extra` goes before the image, `cmd` after it. Empty on failure.
  std::string CreateContainer(const std::vector<std::string>& extra = {},
                              const std::vector<std::string>& cmd = {}) {
    std::vector<std::string> args{"create", "--label", label_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("orrery-test/busybox:latest");
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto r = Docker(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? r.out : "";
  }

  // A node record with fresh ids and its directory, registered.
  NodePtr AddNode(const std::string& containerId, bool busybox = false) {
    auto n = std::make_shared<Orrerycontainer>();
    n->Id = NewUUID();
    n->Labid = NewUUID();
    n->Busybox = busybox;
    n->Docker.Image = "orrery-test/busybox:latest";
    n->Docker.Id = containerId;
    n->nodeDir = base_ + "/" + n->Labid.String() + "/" + n->Id.String();
    std::filesystem::create_directories(n->nodeDir);
    peer_->Register(n);
    return n;
  }

  std::string Inspect(const std::string& id, const std::string& format) {
    return Docker({"inspect", "-f", format, id}).out;
  }

  std::string Log() const { return sink_->Contents(); }
  // Lines of the log that hold every one of `parts`.
  size_t CountLog(const std::vector<std::string>& parts) const {
    size_t n = 0;
    for (const auto& line : sink_->Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) ++n;
    }
    return n;
  }

 private:
  std::string dir_, base_, label_;
  std::shared_ptr<common::log::StringSink> sink_;
  common::ContextPtr ctx_;
  std::shared_ptr<Kavrin> k_;
  std::unique_ptr<RuntimeTestPeer> peer_;
};

}  // namespace testing
}  // namespace kavrin
