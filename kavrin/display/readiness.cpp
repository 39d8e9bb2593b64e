/*
 * Keeps the watches that wait for a display server to become ready, each settling once from
 * Pending to Ready, Ended, TimedOut or Cancelled. Watch registers one in pending_, Started gives
 * it its pid, and Signal, Ended and Abandon settle it from other threads while Wait blocks on
 * changed_ until it settles. All watch fields and pending_ are read and written only under mu_. A
 * signal that comes before Started is kept in early_ and counts once the pid is known.
 */
#include "kavrin/display/readiness.hpp"

#include <algorithm>

namespace kavrin::display {

// Reached only for a value outside the enum; it reads as pending.
const char* OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::Pending:
      return "pending";
    case Outcome::Ready:
      return "ready";
    case Outcome::Ended:
      return "ended";
    case Outcome::TimedOut:
      return "timed out";
    case Outcome::Cancelled:
      return "cancelled";
  }
  return "pending";
}

// The deadline is fixed here, so time spent before Wait counts against the limit.
WatchPtr Readiness::Watch(int64_t display, common::Clock::duration limit) {
  WatchPtr w(new ReadyWatch(display, common::Clock::now() + limit));
  std::lock_guard<std::mutex> g(mu_);
  pending_.push_back(w);
  return w;
}

// The pid is stored even on a settled watch; a sender seen before this call settles it as Ready
// here, and early_ is then emptied.
void Readiness::Started(const WatchPtr& w, pid_t pid) {
  std::lock_guard<std::mutex> g(mu_);
  w->pid_ = pid;
  if (w->outcome_ != Outcome::Pending) return;
  if (std::find(w->early_.begin(), w->early_.end(), pid) != w->early_.end()) settleLocked(*w, Outcome::Ready);
  w->early_.clear();
}

void Readiness::Signal(pid_t sender) {
  std::lock_guard<std::mutex> g(mu_);
  // A copy is walked because settleLocked erases from pending_.
  for (auto& w : std::vector<WatchPtr>(pending_)) {
    if (w->pid_ != 0 && w->pid_ == sender) {
      settleLocked(*w, Outcome::Ready);
      continue;
    }
    // A watch whose pid is not yet known keeps the sender for Started; any unmatched watch whose
    // display socket accepts connections becomes Ready by socket.
    if (w->pid_ == 0) w->early_.push_back(sender);
    if (accepts(w->display_)) {
      w->bySocket_ = true;
      settleLocked(*w, Outcome::Ready);
    }
  }
}

// Zero is skipped so that it cannot end watches whose pid is still unset.
void Readiness::Ended(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard<std::mutex> g(mu_);
  for (auto& w : std::vector<WatchPtr>(pending_)) {
    if (w->pid_ == pid) settleLocked(*w, Outcome::Ended);
  }
}

// It settles as Ended, and does nothing to a watch that has already settled.
void Readiness::Abandon(const WatchPtr& w) {
  std::lock_guard<std::mutex> g(mu_);
  settleLocked(*w, Outcome::Ended);
}

Outcome Readiness::Wait(const WatchPtr& w, common::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (w->outcome_ != Outcome::Pending) return w->outcome_;
  // The callback takes mu_ before notifying, so the wake cannot fall between the loop's check and
  // the wait.
  common::CancelRegistration reg = ctx.TryOnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    changed_.notify_all();
  });
  while (w->outcome_ == Outcome::Pending) {
    // A registration that is not active counts as cancelled, so Wait never blocks with no way to
    // be woken by the context.
    if (ctx.Done() || !reg.Active()) {
      settleLocked(*w, Outcome::Cancelled);
      break;
    }
    if (common::Clock::now() >= w->deadline_) {
      settleLocked(*w, Outcome::TimedOut);
      break;
    }
    changed_.wait_until(lock, w->deadline_);
  }
  Outcome o = w->outcome_;
  // The callback may be waiting for the lock: let it go before unregistering.
  lock.unlock();
  reg.Reset();
  return o;
}

Outcome Readiness::State(const WatchPtr& w) const {
  std::lock_guard<std::mutex> g(mu_);
  return w->outcome_;
}

bool Readiness::ReadyBySocket(const WatchPtr& w) const {
  std::lock_guard<std::mutex> g(mu_);
  return w->outcome_ == Outcome::Ready && w->bySocket_;
}

size_t Readiness::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size();
}

bool Readiness::accepts(int64_t display) const { return SocketAccepts(paths_, display); }

// The first outcome wins; the watch is found in pending_ by its address and removed.
void Readiness::settleLocked(ReadyWatch& w, Outcome o) {
  if (w.outcome_ != Outcome::Pending) return;
  w.outcome_ = o;
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const WatchPtr& p) { return p.get() == &w; }),
                 pending_.end());
  changed_.notify_all();
}

}  // namespace kavrin::display
