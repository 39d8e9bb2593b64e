// Test support for creation, deletion and synchronisation: a service object
// in the test process on the real engine, seen through an engine client that
// can be told to fail where the real engine cannot be made to (a refused
// removal, a listing that breaks, a container that vanishes between listing
// and inspection, a docker program that takes its time). The engine's event
// stream is held back, so that the registry changes only through the calls
// under test. Every container the fixture's nodes get carries its label and
// is removed in teardown.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kavrin/docker/wrapper.hpp"
#include "kavrin/service/runtime_testing.hpp"

namespace kavrin {

class LifecycleTestPeer {
 public:
  explicit LifecycleTestPeer(Kavrin& k) : k_(k) {}
  common::Error Create(const NodePtr& n) { return k_.create(n); }
  common::Error Delete(const NodePtr& n) { return k_.deleteNode(n); }
  common::Error Sync() { return k_.sync(); }
  NodePtr Get(const UUID& id) { return k_.getCfg(id); }
  size_t Count() {
    std::shared_lock<std::shared_mutex> g(k_.mu_);
    return k_.containers_.size();
  }
  void Register(const NodePtr& n) {
    std::unique_lock<std::shared_mutex> g(k_.mu_);
    k_.containers_[n->Id] = n;
  }
  common::Error WriteConfigFile(const NodePtr& n) { return k_.writeConfigFile(n); }

 private:
  Kavrin& k_;
};

namespace testing {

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

// The test image: present already, or made by scripts/test-image.sh.
inline void EnsureLifecycleImage() {
  if (Docker({"image", "inspect", "orrery-test/busybox:latest"}).code == 0) return;
  EnsureTestImage();
}

class LifecycleFixture {
 public:
  LifecycleFixture() {
    EnsureLifecycleImage();
    char tmpl[] = "/tmp/kvlXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    base_ = dir_ + "/base";
    ::mkdir(base_.c_str(), 0755);
    label_ = "orrery-test-run=" + NewUUID().String();
    sink_ = std::make_shared<common::log::StringSink>();
    auto log = AppLogger(sink_, common::log::LevelDebug, false, true, false, false);
    ctx_ = common::Context::WithCancel(common::Context::Background());
    engine_ = std::make_shared<FaultyEngine>(EngineClient());
    ServiceOptions o;
    o.SocketPath = dir_ + "/ev.sock";
    o.BaseDir = base_;
    o.ImageDir = dir_ + "/images";
    o.Day0privs = "netadmin";
    o.MountRegex = "^type=(volume|tmpfs)";
    auto k = NewKavrin(ctx_, o, log, engine_);
    if (!k) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      throw std::runtime_error("NewKavrin: " + k.error().Message());
    }
    k_ = *k;
    peer_ = std::make_unique<LifecycleTestPeer>(*k_);
  }

  ~LifecycleFixture() {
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

  LifecycleTestPeer& peer() { return *peer_; }
  FaultyEngine& engine() { return *engine_; }
  const std::string& base() const { return base_; }
  const std::string& dir() const { return dir_; }
  const std::string& label() const { return label_; }
  std::string socketPath() const { return dir_ + "/ev.sock"; }
  std::string Log() const { return sink_->Contents(); }

 private:
  std::string dir_, base_, label_;
  std::shared_ptr<common::log::StringSink> sink_;
  common::ContextPtr ctx_;
  std::shared_ptr<FaultyEngine> engine_;
  std::shared_ptr<Kavrin> k_;
  std::unique_ptr<LifecycleTestPeer> peer_;
};

}  // namespace testing
}  // namespace kavrin
