// The discovery's work per socket path: every path has a queue of its own,
// whose actions run one after the other in the order they were posted, each
// no earlier than the time it was given; the queues of different paths run
// side by side on a fixed set of worker tasks. So a socket's pause after its
// creation event holds back only that socket, dials of different sockets
// overlap, and what happens to one path (created, removed, created again)
// still happens in the order the watcher reported it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/core/context.hpp"
#include "common/core/task_group.hpp"

namespace zephrin::server {

class PathQueues {
 public:
  using Action = std::function<void()>;

  PathQueues() = default;
  PathQueues(const PathQueues&) = delete;
  PathQueues& operator=(const PathQueues&) = delete;

  // Starts `workers` worker tasks in `tasks`; they end once `ctx` is
  // cancelled, and actions not yet begun are then dropped. An error text
  // when a worker cannot start (the workers already started keep running).
  std::string Start(common::TaskGroup& tasks, const common::ContextPtr& ctx, size_t workers);

  // Queues `action` for `path`, to run after every action posted for the
  // same path before it, and not before `notBefore`.
  void Post(const std::string& path, common::Clock::time_point notBefore, Action action);

  // Actions posted and not finished yet, over all paths.
  size_t Pending() const;

 private:
  struct Item {
    common::Clock::time_point due;
    Action fn;
  };
  void work();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The queue of each path with work; the front item of a path in `running_`
  // is being run and stays in place until it has finished.
  std::map<std::string, std::deque<Item>> queues_;  // guarded by mu_
  std::set<std::string> running_;                   // guarded by mu_
  size_t pending_ = 0;                              // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
  common::CancelRegistration stop_reg_;
};

}  // namespace zephrin::server
