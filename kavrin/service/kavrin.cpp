#include "kavrin/service/kavrin.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "kavrin/display/manager.hpp"
#include "kavrin/docker/client.hpp"

namespace kavrin {

using namespace std::chrono_literals;

Kavrin::~Kavrin() = default;

common::Result<std::shared_ptr<Kavrin>> NewKavrin(common::ContextPtr ctx, ServiceOptions options,
                                                  common::log::Logger log,
                                                  std::shared_ptr<DockerClient> cli) {
  std::shared_ptr<Kavrin> k(new Kavrin());
  k->ctx_ = std::move(ctx);
  k->log_ = std::move(log);
  k->cli_ = std::move(cli);
  k->deferredStarts_ = std::make_unique<images::DeferredStarts>(k->wg_, k->ctx_);

  // One trailing slash only: "/" becomes "", and the node directories then
  // lie right below the root.
  std::string base = options.BaseDir;
  if (!base.empty() && base.back() == '/') base.pop_back();
  k->baseDir_ = base;
  k->imageDir_ = options.ImageDir;
  k->log_.Info("basedir", {{"dir", k->baseDir_}});
  k->log_.Info("imagedir", {{"image", k->imageDir_}});

  if (!options.SocketPath.empty()) {
    k->socketPath_ = options.SocketPath;
  } else {
    const char* home = std::getenv("HOME");
    k->socketPath_ = std::string(home ? home : "") + "/socks/kavrin-event.sock";
  }

  try {
    k->mountRegexp_ = std::regex(options.MountRegex, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    auto err = common::Errorf("error parsing regexp: {}: `{}`", e.what(), options.MountRegex);
    k->log_.Error("can't compile mount regexp", {{"err", err}});
    return err;
  }
  k->day0privs_ = options.Day0privs;
  k->interval_ = options.Interval;
  {
    auto env = std::make_shared<lines::LineEnv>();
    env->ctx = k->ctx_;
    env->cli = k->cli_;
    env->wg = &k->wg_;
    env->log = k->log_;
    env->day0privs = k->day0privs_;
    k->lines_ = std::make_unique<lines::Lines>(std::move(env));
  }
  k->eventCh_ = std::make_shared<common::Channel<Event>>(16);

  // Before the reaper, which hands it the display processes it collects.
  k->displays_ = std::make_unique<display::Manager>(k->ctx_, k->wg_, k->log_);
  k->sigchldChan_ = k->reapChildProcesses();
  k->startEventListener();
  // From here on tasks run that use the service: a failure leaves them
  // running (the program ends the process), so the object must outlive it.
  auto keepForTasks = [&k](common::Error err) {
    new std::shared_ptr<Kavrin>(k);  // deliberately never released
    return err;
  };
  if (auto err = k->northboundEvents()) return keepForTasks(err);
  if (k->interval_ != 0) k->startDiskTicker(k->interval_);
  if (options.Sync) {
    if (auto err = k->sync()) return keepForTasks(err);
  }
  return k;
}

NodePtr Kavrin::getCfg(const UUID& id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = containers_.find(id);
  return it == containers_.end() ? nullptr : it->second;
}

NodePtr Kavrin::getCfgFromDockerID(const std::string& dockerId) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const auto& [id, node] : containers_) {
    std::shared_lock<std::shared_mutex> ng(node->mu);
    if (node->Docker.Id == dockerId) return node;
  }
  return nullptr;
}

void Kavrin::enterManaged() {
  std::lock_guard<std::mutex> g(managedMu_);
  ++managedCount_;
}

void Kavrin::exitManaged() {
  std::lock_guard<std::mutex> g(managedMu_);
  if (managedCount_-- == 1) managedCond_.notify_all();
}

std::shared_ptr<common::Channel<int>> Kavrin::reapChildProcesses() {
  auto ch = std::make_shared<common::Channel<int>>(1);
  // One notification may stand for several exits; a full queue already
  // holds the wake-up that will collect them all.
  sigchldSub_ = common::proc::SignalHub::Instance().Subscribe(
      SIGCHLD, [ch](const common::proc::SignalInfo& si) { ch->TrySend(si.signo); });
  wg_.Go("reap", [this, ch] { reaper(ch); });
  return ch;
}

void Kavrin::reaper(std::shared_ptr<common::Channel<int>> ch) {
  auto log = log_.WithGroup("reap");
  auto bg = common::Context::Background();
  while (ch->Receive(*bg)) {
    for (;;) {
      pid_t pid;
      int status = 0;
      {
        // While creation runs the docker program, its exit status is the
        // creation's to collect: wait until the gate is open.
        std::unique_lock<std::mutex> g(managedMu_);
        managedCond_.wait(g, [&] { return managedCount_ <= 0; });
        pid = ::waitpid(-1, &status, WNOHANG);
      }
      if (pid <= 0) break;
      int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      log.Info("child process", {{"pid", pid}, {"exit", exitCode}});
      // The display processes are the display manager's; it knows which
      // pids are its own.
      displays_->ProcessEnded(pid, log);
    }
  }
  log.Info("done");
}

void Kavrin::closeAllLineListeners() {
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const auto& [id, node] : containers_) closeLineListeners(node);
}

bool Kavrin::Shutdown(bool debug) {
  if (eventListener_) eventListener_->Close();
  closeAllLineListeners();
  sigchldSub_.Reset();
  displays_->StopSignals();
  sigchldChan_->Close();
  log_.Info("shim waiting for things to shut down");
  bool done = wg_.WaitFor(5000ms);
  if (done) {
    log_.Info("WaitGroup completed normally");
  } else {
    log_.Warn("WaitGroup timeout");
    if (debug) {
      // At most 1 MiB of text, as a stack dump of every task would be.
      std::string dump = "potential leak of tasks: these were still running at shutdown\n";
      for (const auto& line : wg_.Describe()) {
        if (dump.size() + line.size() + 1 > (1u << 20)) break;
        dump += line;
        dump += '\n';
      }
      std::cout << dump << '\n' << std::flush;
    }
  }
  log_.Info("shim done");
  return done;
}

}  // namespace kavrin
