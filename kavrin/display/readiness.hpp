// When a display is ready: the X server of a node accepts connections.
//
// Xvfb started with SIGUSR1 ignored sends SIGUSR1 to its parent once it
// listens. The service receives SIGUSR1 through one subscription made before
// any server starts, so that no early signal is lost, and hands every
// delivery to Signal(). A display counts as ready
//   - on a SIGUSR1 whose sender is its own server, or
//   - on any SIGUSR1 when its socket accepts a connection: the kernel merges
//     a signal that is sent while another of the same number is pending, so
//     a second server's signal can arrive under the first one's sender.
// A watch is made before its server is spawned (a signal that comes before
// the pid is known is kept and matched once it is), and settles once: ready,
// ended (its server was collected, or its start was given up), timed out
// (its bound passed), or cancelled (the waiter's context ended).
//
// Lock: the readiness lock is a leaf; Signal() runs on the signal hub's
// thread, Started() and Ended() under the display manager's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/core/context.hpp"
#include "kavrin/display/numbers.hpp"

namespace kavrin::display {

enum class Outcome { Pending, Ready, Ended, TimedOut, Cancelled };

// "pending", "ready", "ended", "timed out", "cancelled".
const char* OutcomeText(Outcome o);

// One display start.
class ReadyWatch {
 public:
  int64_t display() const { return display_; }
  common::Clock::time_point deadline() const { return deadline_; }

 private:
  friend class Readiness;
  ReadyWatch(int64_t display, common::Clock::time_point deadline) : display_(display), deadline_(deadline) {}

  const int64_t display_;
  const common::Clock::time_point deadline_;
  // Guarded by the readiness lock.
  pid_t pid_ = 0;             // the server, once spawned
  std::vector<pid_t> early_;  // senders seen before the pid was known
  Outcome outcome_ = Outcome::Pending;
  bool bySocket_ = false;  // ready through the socket test, not the sender
};
using WatchPtr = std::shared_ptr<ReadyWatch>;

class Readiness {
 public:
  explicit Readiness(XPaths paths = {}) : paths_(std::move(paths)) {}
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // A watch for a server about to start on `display`, bounded by `limit`
  // from now.
  WatchPtr Watch(int64_t display, common::Clock::duration limit);
  // The server has been spawned as `pid`.
  void Started(const WatchPtr& w, pid_t pid);
  // A SIGUSR1 reached the process from `sender`.
  void Signal(pid_t sender);
  // The process `pid` has been collected: its watch, if pending, has ended.
  void Ended(pid_t pid);
  // Its start has been given up (its server did not start, or the start
  // failed): the watch ends.
  void Abandon(const WatchPtr& w);

  // Waits until the watch settles, its bound passes (it is then timed out)
  // or `ctx` is cancelled (cancelled, for every waiter).
  Outcome Wait(const WatchPtr& w, common::Context& ctx);
  Outcome State(const WatchPtr& w) const;
  // Ready through the socket test rather than its own server's signal.
  bool ReadyBySocket(const WatchPtr& w) const;
  size_t Pending() const;

 private:
  bool accepts(int64_t display) const;
  void settleLocked(ReadyWatch& w, Outcome o);

  const XPaths paths_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<WatchPtr> pending_;  // mu_
};

}  // namespace kavrin::display
