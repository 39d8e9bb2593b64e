// The starts that a completion arms for its flagged nodes.
//
// Each armed start is a task of the service's task group that waits 500 ms
// and then runs its start, unless the start was cancelled first (a stop or
// deletion of the node) or the service context ended; an armed start never
// runs against a service that is shutting down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/core/context.hpp"
#include "common/core/task_group.hpp"
#include "kavrin/api/uuid.hpp"

namespace kavrin::images {

class DeferredStarts {
 public:
  static constexpr std::chrono::milliseconds kDelay{500};

  DeferredStarts(common::TaskGroup& tasks, common::ContextPtr ctx, std::chrono::milliseconds delay = kDelay)
      : tasks_(tasks), ctx_(std::move(ctx)), delay_(delay) {}
  DeferredStarts(const DeferredStarts&) = delete;
  DeferredStarts& operator=(const DeferredStarts&) = delete;

  // Runs `start` on a task of its own once the delay has passed. A start
  // armed again for the same node replaces the earlier one. A task that
  // cannot start leaves nothing armed and gives its error text.
  [[nodiscard]] std::string Arm(const UUID& node, std::function<void()> start);

  // Cancels the node's armed start; true when one was waiting. A start whose
  // delay has passed is running already and is not stopped here.
  bool Cancel(const UUID& node);

  // Starts still waiting for their delay.
  size_t Armed() const;

 private:
  struct Entry {
    uint64_t seq;
    common::ContextPtr ctx;
  };
  common::TaskGroup& tasks_;
  common::ContextPtr ctx_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::map<UUID, Entry> armed_;  // mu_
  uint64_t next_ = 1;            // mu_
};

}  // namespace kavrin::images
