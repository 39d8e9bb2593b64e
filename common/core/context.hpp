// The one cancellation-context type of the programs.
//
// A Context is cancelled once, by Cancel(), by its deadline, or by the
// cancellation of its parent. Blocking work bound to a context must end when
// it is cancelled; there are three ways to notice:
//   - poll WakeFd() beside the descriptor being waited on (see WaitFd below);
//   - register an OnCancel() callback that wakes the blocked call, typically
//     with ::shutdown() on its socket (never close() a descriptor another
//     thread may be blocked on);
//   - Channel, Sleep and CondWait below already watch the context.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/core/error.hpp"

namespace common {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// Unregisters its callback when destroyed; if the callback is running on
// another thread at that moment, the destructor waits for it to finish.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();
  bool Active() const { return id_ != 0; }

 private:
  friend class Context;
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root context: never cancelled by itself.
  static ContextPtr Background();
  // A child that is cancelled by Cancel() or with its parent.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also cancelled, with DeadlineExceeded, after `timeout`.
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Idempotent. Cancels every child and runs every registered callback once.
  void Cancel() { CancelWith(ErrorKind::Cancelled); }
  bool Done() const;
  // None while running; "context canceled" or "context deadline exceeded" after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // A descriptor that becomes readable when the context is cancelled and stays
  // readable. Owned by the context; never close it.
  int WakeFd();

  // Runs `fn` once when the context is cancelled, on the cancelling thread, or
  // at once on this thread when it already is. `fn` must not block for long
  // and must not call back into this context's registration.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn);
  // As OnCancel, but when the context is already cancelled `fn` is not run
  // and the registration given back is not Active().
  [[nodiscard]] CancelRegistration TryOnCancel(std::function<void()> fn);

  // Sleeps for `d`; false when the context was cancelled first.
  bool Sleep(Clock::duration d);

  // Waits on `cv` with `lock` held (as std::condition_variable::wait) until
  // `pred()` holds or the context is cancelled; gives pred()'s last value.
  template <typename Pred>
  bool CondWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred);

 private:
  Context() = default;
  void CancelWith(ErrorKind kind);
  void Unregister(uint64_t id);
  friend class CancelRegistration;
  friend class DeadlineTimer;

  struct Callback {
    uint64_t id;
    std::function<void()> fn;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;          // wakes Sleep and Unregister
  ErrorKind err_ = ErrorKind::None;     // guarded by mu_
  std::list<Callback> callbacks_;       // guarded by mu_
  uint64_t next_id_ = 1;                // guarded by mu_
  uint64_t running_id_ = 0;             // callback running now; guarded by mu_
  std::thread::id running_thread_;      // the thread running it; guarded by mu_
  std::optional<Clock::time_point> deadline_;
  int wake_fd_ = -1;                    // eventfd, made on first use; guarded by mu_
  CancelRegistration parent_reg_;       // our registration on the parent
};

template <typename Pred>
bool Context::CondWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) {
  if (pred()) return true;
  // The callback takes the caller's mutex before notifying, so a wake-up
  // cannot slip in between the check of Done() and the wait.
  std::mutex* m = lock.mutex();
  CancelRegistration reg = TryOnCancel([&cv, m] {
    std::lock_guard<std::mutex> g(*m);
    cv.notify_all();
  });
  if (!reg.Active()) return pred();  // already cancelled
  bool ok = true;
  while (!pred()) {
    if (Done()) {
      ok = false;
      break;
    }
    cv.wait(lock);
  }
  // The callback may be waiting for the mutex: let it go before unregistering.
  lock.unlock();
  reg.Reset();
  lock.lock();
  return ok || pred();
}

// Result of waiting for a descriptor.
enum class WaitResult { Ready, Cancelled, Timeout, Failed };

// Waits until `fd` has one of `events` (POLLIN, POLLOUT), the context is
// cancelled, or `timeout` passed (none: no limit). POLLHUP/POLLERR count as ready.
WaitResult WaitFd(Context& ctx, int fd, short events,
                  std::optional<Clock::duration> timeout = std::nullopt);

}  // namespace common
