// The outgoing events of one web-server connection: one FIFO queue, filled
// without waiting by whoever announces an event and drained by the
// connection's one writer, so events leave in the order they were queued
// and no task waits per event.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "zephrin/events/message.hpp"

namespace zephrin::events {

inline constexpr size_t kEventQueueCapacity = 1000;

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Called after every event put in (on the putting thread, with no lock
  // held): the writer's wake-up. Set before the queue is shared.
  void OnPush(std::function<void()> fn) { on_push_ = std::move(fn); }

  // False when the queue is full or closed; the event is then dropped.
  bool TryPush(InterfaceEvent e) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(e));
    }
    if (on_push_) on_push_();
    return true;
  }

  std::optional<InterfaceEvent> TryPop() {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return std::nullopt;
    InterfaceEvent e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

  // Refuses further events and drops those still queued.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    items_.clear();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  std::function<void()> on_push_;
  mutable std::mutex mu_;
  std::deque<InterfaceEvent> items_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace zephrin::events
