#include "zephrin/server/path_queues.hpp"

#include <optional>

#include <fmt/format.h>

namespace zephrin::server {

std::string PathQueues::Start(common::TaskGroup& tasks, const common::ContextPtr& ctx, size_t workers) {
  stop_reg_ = ctx->OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    cv_.notify_all();
  });
  for (size_t i = 0; i < workers; ++i) {
    std::string err = tasks.TryGo(fmt::format("dial {}", i + 1), [this] { work(); });
    if (!err.empty()) return err;
  }
  return {};
}

void PathQueues::Post(const std::string& path, common::Clock::time_point notBefore, Action action) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_) return;
  queues_[path].push_back(Item{notBefore, std::move(action)});
  ++pending_;
  cv_.notify_all();
}

size_t PathQueues::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_;
}

void PathQueues::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // The path whose front action is due first, among those no other worker
    // is running; otherwise the moment the next one falls due.
    const auto now = common::Clock::now();
    auto pick = queues_.end();
    std::optional<common::Clock::time_point> next;
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
      if (running_.count(it->first)) continue;
      const auto due = it->second.front().due;
      if (due > now) {
        if (!next || due < *next) next = due;
      } else if (pick == queues_.end() || due < pick->second.front().due) {
        pick = it;
      }
    }
    if (pick == queues_.end()) {
      if (next)
        cv_.wait_until(lock, *next);
      else
        cv_.wait(lock);
      continue;
    }
    const std::string path = pick->first;
    running_.insert(path);
    Action fn = std::move(pick->second.front().fn);
    lock.unlock();
    fn();
    fn = nullptr;  // what the action holds goes before the lock is taken
    lock.lock();
    auto it = queues_.find(path);
    it->second.pop_front();
    if (it->second.empty()) queues_.erase(it);
    running_.erase(path);
    --pending_;
    // The path's next action may be due, and Pending() may have reached zero.
    cv_.notify_all();
  }
}

}  // namespace zephrin::server
