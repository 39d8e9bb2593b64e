/*
 * Raise sets the flag under the mutex; Wait returns without locking once it is raised, otherwise
 * sleeping in CondWait.
 */
#include "common/core/ready_signal.hpp"

namespace common {

void ReadySignal::Raise() {
  std::lock_guard<std::mutex> g(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool ReadySignal::Wait(Context& ctx) {
  if (Raised()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return ctx.CondWait(cv_, lock, [&] { return raised_.load(); });
}

}  // namespace common
