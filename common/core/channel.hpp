// A bounded queue between tasks. Senders wait while it is full, receivers
// while it is empty; both give up when their context is cancelled or the
// queue is closed. Capacity 0 is a hand-over: Send returns once a receiver
// has taken the value.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/core/context.hpp"

namespace common {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the queue is full; false when `ctx` was cancelled or the
  // queue closed before the value went in (the value is then dropped).
  bool Send(Context& ctx, T value) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ok = ctx.CondWait(not_full_, lock, [&] { return closed_ || items_.size() < Room(); });
    if (!ok || closed_) return false;
    uint64_t ticket = ++pushed_;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    if (capacity_ == 0) {
      // Hand-over: wait until a receiver has taken this value.
      ctx.CondWait(taken_, lock, [&] { return closed_ || popped_ >= ticket; });
      if (popped_ < ticket) {
        // Nobody took it: take it back so that no receiver sees it later.
        for (auto it = items_.begin(); it != items_.end(); ++it) {
          if (static_cast<uint64_t>(items_.end() - it) == pushed_ - ticket + 1) {
            items_.erase(it);
            --pushed_;
            break;
          }
        }
        not_full_.notify_all();
        return false;
      }
    }
    return true;
  }

  // Puts the value in without waiting; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= std::max<size_t>(capacity_, 1)) return false;
    ++pushed_;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value; none when `ctx` was cancelled, or when the queue is
  // closed and empty.
  std::optional<T> Receive(Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    ctx.CondWait(not_empty_, lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // As Receive, but also gives up at `until` (none then, with the queue
  // neither closed nor the context cancelled).
  std::optional<T> ReceiveUntil(Context& ctx, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (!ready()) {
      CancelRegistration reg = ctx.TryOnCancel([this] {
        std::lock_guard<std::mutex> g(mu_);
        not_empty_.notify_all();
      });
      if (reg.Active()) {
        while (!ready() && !ctx.Done() && Clock::now() < until) not_empty_.wait_until(lock, until);
        lock.unlock();
        reg.Reset();
        lock.lock();
      }
    }
    return PopLocked();
  }

  // The next value without waiting, or none.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    return PopLocked();
  }

  // Wakes every waiter; values already queued can still be received.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    not_full_.notify_one();
    taken_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_, taken_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t pushed_ = 0, popped_ = 0;
};

}  // namespace common
