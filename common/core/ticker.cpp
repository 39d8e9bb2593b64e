#include "common/core/ticker.hpp"

namespace common {

Ticker::Ticker(Clock::duration interval, Clock::time_point start) : interval_(interval), next_(start + interval) {}

bool Ticker::Wait(Context& ctx) {
  auto now = Clock::now();
  if (next_ > now) {
    if (!ctx.Sleep(next_ - now)) return false;
    now = Clock::now();
  } else if (ctx.Done()) {
    return false;
  }
  // The tick at next_ is taken; those that passed after it are dropped.
  const auto missed = (now - next_) / interval_;
  next_ += (missed + 1) * interval_;
  return true;
}

}  // namespace common
