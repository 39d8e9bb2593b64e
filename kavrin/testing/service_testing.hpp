// Test support for the service's work in the test process: a service object
// built here against the real engine, whose work functions and registry
// tests reach directly. ServiceFixture drives start, stop, statistics and
// engine events, with node records registered directly and containers made
// with the docker program. LifecycleFixture drives creation, deletion and
// synchronisation through an engine client that can be told to fail where
// the real engine cannot be made to (a refused removal, a listing that
// breaks, a container that vanishes between listing and inspection, a docker
// program that takes its time), with the engine's event stream held back so
// that the registry changes only through the calls under test. Every
// container carries a label unique to the fixture and is removed in teardown.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log/handlers.hpp"
#include "common/testing/log_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/testing/docker_testing.hpp"
#include "kavrin/testing/event_reader_testing.hpp"
#include "kavrin/docker/real_client.hpp"
#include "kavrin/docker/wrapper.hpp"
#include "kavrin/display/pidfile.hpp"
#include "kavrin/logging/logging.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

// Reaches the service's work functions and registry.
class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(Kavrin& k) : k_(k) {}

  void Register(const NodePtr& node) {
    std::unique_lock<std::shared_mutex> g(k_.mu_);
    k_.containers_[node->Id] = node;
  }
  bool Registered(const UUID& id) { return k_.getCfg(id) != nullptr; }
  NodePtr Get(const UUID& id) { return k_.getCfg(id); }
  size_t Count() {
    std::shared_lock<std::shared_mutex> g(k_.mu_);
    return k_.containers_.size();
  }

  common::Error Create(const NodePtr& n) { return k_.create(n); }
  common::Error Delete(const NodePtr& n) { return k_.deleteNode(n); }
  common::Error Sync() { return k_.sync(); }
  common::Error WriteConfigFile(const NodePtr& n) { return k_.writeConfigFile(n); }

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
  // Whether the node has a previous statistics sample.
  bool HasStatsSample(const UUID& id) {
    std::shared_lock<std::shared_mutex> g(k_.mu_);
    return k_.stats_.count(id) != 0;
  }
  void SymlinkDiffDisk(const NodePtr& n, const ContainerJSON& inspection) { k_.symlinkDiffDisk(n, inspection); }
  void SetStartPollLimit(std::chrono::milliseconds limit) { k_.startPollLimit_ = limit; }
  bool Ready() const { return k_.eventLoopConnected_.load(); }
  size_t Tasks() const { return k_.wg_.Count(); }
  // Counts a task that does not end until the token is dropped.
  common::TaskGroup::Token HoldTask(std::string name) { return k_.wg_.Add(std::move(name)); }

  // Image loaders: a node joins the loader of a tag as a creation joins it
  // (with `announced` false, its "create" is still on its way); the loaders
  // in the table; an event put on the queue as any producer puts it.
  UUID JoinLoader(const std::string& tag, const NodePtr& n, bool announced) {
    return k_.imageLoaders_.join(tag, "", n->Id, n, announced).loaderId;
  }
  size_t Loaders() const { return k_.imageLoaders_.size(); }
  bool DetachFromLoader(const UUID& id) { return k_.detachNodeFromLoader(id); }
  void SendEvent(Event ev) { k_.sendEvent(std::move(ev)); }

  // Displays: stand-in programs, a shorter readiness bound, and what the
  // display manager's tables hold.
  void SetDisplayPrograms(display::Programs p) { k_.displays_->SetPrograms(std::move(p)); }
  void SetDisplayReadyLimit(std::chrono::milliseconds limit) { k_.displays_->SetReadyLimit(limit); }
  common::Result<int64_t> NextFreeDisplay() { return k_.nextFreeDisplay(); }
  bool DisplayAllocated(int64_t n) { return k_.displays_->Allocated(n); }
  // Takes a node out as a service that never knew it would not have it:
  // registry entry and display number.
  void Forget(const NodePtr& n) {
    std::unique_lock<std::shared_mutex> g(k_.mu_);
    k_.containers_.erase(n->Id);
    k_.displays_->Release(n->Display);
  }
  bool InProcessTable(pid_t pid) { return k_.displays_->Tracks(pid); }
  // Ends the display processes that the registered nodes' slots still hold
  // and that are this process's children, with the socket nodes of their
  // displays: what a test that failed or returned early left running (the
  // service leaves them to a later service at shutdown). Only after the
  // service has shut down: nothing starts another then, nor collects these.
  void EndLeftDisplayProcesses() {
    std::vector<NodePtr> nodes;
    {
      std::shared_lock<std::shared_mutex> g(k_.mu_);
      for (const auto& [id, n] : k_.containers_) nodes.push_back(n);
    }
    for (const auto& n : nodes) {
      bool ended = false;
      for (int slot : {Orrerycontainer::kSlotXvfb, Orrerycontainer::kSlotX11vnc}) {
        const pid_t pid = n->getPid(slot);
        if (pid <= 0 || !display::IsOwnChild(pid)) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ended = true;
      }
      if (ended && n->Display > 0) ::unlink(k_.displays_->paths().Socket(n->Display).c_str());
    }
  }
  size_t ProcessTableSize() { return k_.displays_->Tracked(); }
  // The engine's "die" of the node's container, as the listener hands it on;
  // `timeNano` the event's time (0: none given).
  void Die(const NodePtr& n, int64_t timeNano = 0) {
    std::string id;
    {
      std::shared_lock<std::shared_mutex> g(n->mu);
      id = n->Docker.Id;
    }
    k_.handleEngineEvent(k_.log_.WithGroup("eventloop"), "container", "die", id, timeNano);
  }

 private:
  Kavrin& k_;
};

namespace testing {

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

inline std::string EventLine(const UUID& id, const std::string& action, const std::string& error = "") {
  return EventLine(id.String(), action, error);
}

// The real engine, with failures on request.
class FaultyEngine : public Wrapper {
 public:
  using Wrapper::Wrapper;

  void FailRemove(common::Error e) { set(removeFault_, std::move(e)); }
  void FailList(common::Error e) { set(listFault_, std::move(e)); }
  void FailInspect(common::Error e) { set(inspectFault_, std::move(e)); }
  // Listed, but gone by the time it is inspected.
  void AddPhantom(std::string id) {
    std::lock_guard<std::mutex> g(mu_);
    phantoms_.push_back(std::move(id));
  }
  // What ExecCommand gives in place of a run of the docker program.
  void ReplaceCommand(Command c) {
    std::lock_guard<std::mutex> g(mu_);
    command_ = std::move(c);
  }

  common::Error Events(const common::ContextPtr& ctx, const EventsOptions&, const EventHandler&) override {
    while (ctx->Sleep(std::chrono::hours(1))) {
    }
    return ctx->Err();
  }
  common::Error ContainerRemove(const common::ContextPtr& ctx, const std::string& id,
                                const ContainerRemoveOptions& options) override {
    if (auto e = get(removeFault_)) return e;
    return Wrapper::ContainerRemove(ctx, id, options);
  }
  common::Result<std::vector<ContainerSummary>> ContainerList(const common::ContextPtr& ctx,
                                                              const ContainerListOptions& options) override {
    if (auto e = get(listFault_)) return e;
    auto list = Wrapper::ContainerList(ctx, options);
    if (!list) return list;
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& id : phantoms_) {
      ContainerSummary s;
      s.ID = id;
      list->insert(list->begin(), s);
    }
    return list;
  }
  common::Result<ContainerJSON> ContainerInspect(const common::ContextPtr& ctx, const std::string& id,
                                                 const ContainerInspectOptions& options = {}) override {
    if (auto e = get(inspectFault_)) return e;
    return Wrapper::ContainerInspect(ctx, id, options);
  }
  Command ExecCommand(const std::string& path, const std::vector<std::string>& args) override {
    std::lock_guard<std::mutex> g(mu_);
    if (command_) return *command_;
    return Wrapper::ExecCommand(path, args);
  }

 private:
  void set(common::Error& slot, common::Error e) {
    std::lock_guard<std::mutex> g(mu_);
    slot = std::move(e);
  }
  common::Error get(const common::Error& slot) {
    std::lock_guard<std::mutex> g(mu_);
    return slot;
  }

  std::mutex mu_;
  common::Error removeFault_, listFault_, inspectFault_;
  std::vector<std::string> phantoms_;
  std::optional<Command> command_;
};

// A service object of its own: a private directory with the base directory
// and the event socket, a log kept in memory, and a label for every
// container the test makes, all removed in teardown.
class FixtureBase {
 public:
  FixtureBase(const FixtureBase&) = delete;
  FixtureBase& operator=(const FixtureBase&) = delete;

  ~FixtureBase() {
    ctx_->Cancel();
    k_->Shutdown(false);
    peer_->EndLeftDisplayProcesses();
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
    // The private directory goes with tmp_, after everything above.
  }

  Kavrin& service() { return *k_; }
  ServiceTestPeer& peer() { return *peer_; }
  common::ContextPtr ctx() { return ctx_; }
  const std::string& base() const { return base_; }
  const std::string& dir() const { return dir_; }
  const std::string& label() const { return label_; }
  std::string socketPath() const { return dir_ + "/ev.sock"; }

  std::string Log() const { return sink_->Contents(); }
  // Lines of the log that hold every one of `parts`.
  size_t CountLog(const std::vector<std::string>& parts) const { return common::testing::CountLogLines(*sink_, parts); }

 protected:
  // `prefix` names the private directory (so a leftover one shows which
  // fixture made it); `interval` is the service's statistics interval.
  FixtureBase(const char* prefix, int64_t interval, std::shared_ptr<DockerClient> engine) : tmp_(prefix) {
    EnsureTestImage();
    if (!tmp_.ok()) throw std::runtime_error("no temporary directory");
    dir_ = tmp_.path();
    base_ = dir_ + "/base";
    ::mkdir(base_.c_str(), 0755);
    label_ = "orrery-test-run=" + NewUUID().String();
    sink_ = std::make_shared<common::log::StringSink>();
    auto log = AppLogger(sink_, common::log::LevelDebug, false, true, false, false);
    ctx_ = common::Context::WithCancel(common::Context::Background());
    ServiceOptions o;
    o.SocketPath = socketPath();
    o.BaseDir = base_;
    o.ImageDir = dir_ + "/images";
    o.Day0privs = "netadmin";
    o.MountRegex = "^type=(volume|tmpfs)";
    o.Interval = interval;
    auto k = NewKavrin(ctx_, o, log, std::move(engine));
    if (!k) throw std::runtime_error("NewKavrin: " + k.error().Message());
    k_ = *k;
    peer_ = std::make_unique<ServiceTestPeer>(*k_);
  }

  common::testing::TempDir tmp_;
  std::string dir_, base_, label_;

 private:
  std::shared_ptr<common::log::StringSink> sink_;
  common::ContextPtr ctx_;
  std::shared_ptr<Kavrin> k_;
  std::unique_ptr<ServiceTestPeer> peer_;
};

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

// The service on the real engine, for start, stop, statistics and events.
class ServiceFixture : public FixtureBase {
 public:
  explicit ServiceFixture(FixtureOptions fo = {}) : FixtureBase("kvt", fo.interval, EngineClient(fo.dockerHost)) {}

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
    peer().Register(n);
    return n;
  }

  std::string Inspect(const std::string& id, const std::string& format) {
    return Docker({"inspect", "-f", format, id}).out;
  }
};

// The service on the real engine seen through FaultyEngine, for creation,
// deletion and synchronisation.
class LifecycleFixture : public FixtureBase {
 public:
  LifecycleFixture() : LifecycleFixture(std::make_shared<FaultyEngine>(EngineClient())) {}

  // A fresh node definition of the test image whose container will carry
  // the fixture's label.
  NodePtr NewNode() {
    auto n = std::make_shared<Orrerycontainer>();
    n->Id = NewUUID();
    n->Labid = NewUUID();
    n->Docker.Image = "orrery-test/busybox:latest";
    n->Docker.Memory = 64;
    n->Docker.Cpus = 0.5f;
    n->Docker.RunArgs = {"--label", label_};
    return n;
  }

  FaultyEngine& engine() { return *engine_; }

 private:
  explicit LifecycleFixture(std::shared_ptr<FaultyEngine> engine)
      : FixtureBase("kvl", 0, engine), engine_(std::move(engine)) {}

  std::shared_ptr<FaultyEngine> engine_;
};

}  // namespace testing
}  // namespace kavrin
