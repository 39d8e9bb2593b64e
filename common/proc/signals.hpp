// The process-wide signal design.
//
// main() calls BlockSignals() first, before any thread starts, so every
// thread inherits a mask that blocks the handled signals. One task of the
// SignalHub then reads them from a signalfd and calls the subscribers on its
// own thread. No signal handler ever runs, so no code has to be
// async-signal-safe, and no blocking call is interrupted with EINTR.
//
// SIGINT or SIGTERM that arrives while nobody subscribes to it ends the
// process at once with the signal's default action: dropping the
// subscriptions turns the signals back into "stop now".
//
// The kernel coalesces SIGCHLD: one notification can stand for several
// exited children, so a reaper collects every exited child per notification.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/core/context.hpp"

namespace common::proc {

// The signals the hub reads: SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGHUP.
const std::vector<int>& HandledSignals();

// Blocks the handled signals in the calling thread (every thread started
// afterwards inherits the mask) and ignores SIGPIPE. Call first in main().
void BlockSignals();

// What the kernel told about one signal.
struct SignalInfo {
  int signo = 0;
  pid_t pid = 0;     // the sender (for SIGCHLD: a child that changed state)
  uid_t uid = 0;
  int code = 0;      // si_code
  int status = 0;    // SIGCHLD: exit status or signal
};

class SignalHub;

// Unsubscribes when destroyed; if the callback is running on another thread
// at that moment, the destructor waits for it to finish.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();
  bool Active() const { return id_ != 0; }

 private:
  friend class SignalHub;
  Subscription(SignalHub* hub, uint64_t id) : hub_(hub), id_(id) {}
  SignalHub* hub_ = nullptr;
  uint64_t id_ = 0;
};

class SignalHub {
 public:
  // The process's hub; its task starts on first use. BlockSignals() must
  // have run before.
  static SignalHub& Instance();

  // `fn` runs on the hub's thread for every delivery of `signo` (one of
  // HandledSignals()); it must not block for long.
  [[nodiscard]] Subscription Subscribe(int signo, std::function<void(const SignalInfo&)> fn);

  // Ends the hub's task; subscriptions stay valid but are no longer called.
  // For orderly exits and tests.
  void Stop();

  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

 private:
  SignalHub();
  ~SignalHub();
  friend class Subscription;
  void Unsubscribe(uint64_t id);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A context cancelled by `parent` or by one of `signals`, as long as the
// subscriptions are held. Stop() (or dropping the value) stops the delivery:
// afterwards a SIGINT or SIGTERM ends the process at once.
struct SignalContext {
  ContextPtr ctx;
  std::vector<Subscription> subscriptions;
  void Stop() { subscriptions.clear(); }
};
SignalContext NotifyContext(const ContextPtr& parent, const std::vector<int>& signals);

}  // namespace common::proc
