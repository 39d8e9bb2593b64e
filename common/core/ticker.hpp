// The beat of the programs' periodic loops (statistics, polls, monitors,
// broadcasts): a round every interval until the loop's context ends.
//
//   common::Ticker ticker(std::chrono::seconds(10));
//   while (ticker.Wait(*ctx)) round();
//
// The rule for slow rounds, the same for every loop: ticks keep their phase,
// one interval apart from the ticker's start. A round never overlaps
// another. When a round outlasts one or more ticks, one round follows at
// once for all of them and the rest are dropped; from there the ticks are
// back on their phase. So a loop never runs rounds back to back to catch up,
// and never drifts either.
//
// Not safe for use by more than one thread; a loop owns its ticker.
#pragma once

#include "common/core/context.hpp"

namespace common {

class Ticker {
 public:
  // The first tick is one interval after `start`. `interval` must be positive.
  explicit Ticker(Clock::duration interval, Clock::time_point start = Clock::now());

  // Waits for the next tick: true when it has come (at once for ticks that
  // passed during the last round), false once `ctx` is cancelled, at once if
  // it already is.
  bool Wait(Context& ctx);

  // When the next tick is due.
  Clock::time_point Next() const { return next_; }

 private:
  Clock::duration interval_;
  Clock::time_point next_;
};

}  // namespace common
