// Bounded waiting for a condition that another thread or process makes true.
// The limits are generous bounds for "it happened at all", never a measure
// of speed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace common::testing {

// Polls `pred` every `step` until it holds or `limit` has passed; a last
// look after the limit.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                    std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace common::testing
