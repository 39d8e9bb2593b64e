// A signal that is raised once and stays raised, like a closed channel: a
// readiness, or "stopped". Any number of threads wait for it, each until it
// is raised or its own context is cancelled.
//
// Once raised, looking at it (Raised, or a Wait that finds it raised) takes
// no lock, so a hot path may check it for every item. Raise and the waits
// share one mutex, held only to raise and to sleep; safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/core/context.hpp"

namespace common {

class ReadySignal {
 public:
  ReadySignal() = default;
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  // Raises it and wakes every waiter; later calls do nothing.
  void Raise();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }
  // Waits until raised (true) or until `ctx` is cancelled (false).
  bool Wait(Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> raised_{false};  // set under mu_
};

}  // namespace common
