/*
 * Cancellation contexts are built here from a process-wide deadline thread, registrations that
 * unlink their callback when dropped, and a cancel path. That path records the first error kind,
 * marks the eventfd, wakes Sleep and Unregister, then runs callbacks one at a time with the mutex
 * released. A child is tied to its parent through an OnCancel callback that copies the parent's
 * error kind, so a parent's deadline reaches the child as DeadlineExceeded. Done() settles a
 * passed deadline itself, so no result waits on the timer thread. WaitFd polls a descriptor
 * together with the context's eventfd.
 */
#include "common/core/context.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

namespace common {

// One thread for the whole process that cancels contexts when their deadline
// passes. Contexts are held weakly: a context dropped before its deadline is
// simply skipped.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: threads may use it at exit
    return *t;
  }

  // Entries are keyed by time in a multimap, so equal deadlines can coexist. The thread is started
  // under mu_, so Run blocks on the mutex until this call returns.
  void Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) {
      // Marked only once the thread runs: a thread that cannot be created
      // now (the caller gets the exception) is tried again by the next call.
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    // Computed before the insert: only a new earliest entry shortens the timer thread's current
    // wait_until, so other inserts need no wake-up.
    bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, std::move(ctx));
    if (earliest) cv_.notify_one();
  }

 private:
  // Entries fire in deadline order. The lock is dropped around CancelWith because the callbacks it
  // runs may reach Add, and mu_ is not recursive.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      // Taken out before the erase, which destroys the map node holding it.
      std::weak_ptr<Context> w = std::move(it->second);
      entries_.erase(it);
      lock.unlock();
      if (auto c = w.lock()) c->CancelWith(ErrorKind::DeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> entries_;
  bool started_ = false;
};

// The source's id is zeroed so that its destructor does not unregister the callback that now
// belongs to this object.
CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Drops any callback this object still holds before taking over the other one.
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

// When the context is already gone there is nothing to unlink. Unregister may block while the
// callback runs on another thread.
void CancelRegistration::Reset() {
  if (id_ != 0) {
    if (auto c = ctx_.lock()) c->Unregister(id_);
    id_ = 0;
  }
  ctx_.reset();
}

ContextPtr Context::Background() {
  static ContextPtr bg(new Context());
  return bg;
}

// The child gets a copy of the parent's deadline but no timer entry of its own; it ends by its own
// Done() check or through the parent's callback. Only weak pointers are captured, so the parent's
// callback list keeps no child alive. If the parent is already cancelled, OnCancel runs the
// callback at once and the child comes back cancelled.
ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  if (parent) {
    c->deadline_ = parent->deadline_;
    std::weak_ptr<Context> w = c;
    std::weak_ptr<Context> pw = parent;
    c->parent_reg_ = parent->OnCancel([w, pw] {
      auto child = w.lock();
      auto p = pw.lock();
      if (child) {
        ErrorKind k = ErrorKind::Cancelled;
        if (p) {
          // CancelWith on the parent has set err_ before it runs any callback; a parent that is
          // already gone gives plain Cancelled.
          std::lock_guard<std::mutex> g(p->mu_);
          k = p->err_;
        }
        child->CancelWith(k);
      }
    });
  }
  return c;
}

// The deadline is the earlier of the parent's and now+timeout. For example, a parent due in 10s
// with a timeout of 30s leaves the child due in 10s.
ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  ContextPtr c = WithCancel(parent);
  auto when = Clock::now() + timeout;
  if (!c->deadline_ || when < *c->deadline_) c->deadline_ = when;
  DeadlineTimer::Instance().Add(*c->deadline_, c);
  return c;
}

Context::~Context() {
  // Unlinks from the parent, which may wait for a running parent callback, before the eventfd is
  // closed.
  parent_reg_.Reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// A passed deadline is turned into DeadlineExceeded outside the lock, because CancelWith takes mu_
// itself.
bool Context::Done() const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (err_ != ErrorKind::None) return true;
    if (!deadline_ || Clock::now() < *deadline_) return false;
  }
  // The deadline passed before the timer thread got to it.
  const_cast<Context*>(this)->CancelWith(ErrorKind::DeadlineExceeded);
  return true;
}

Error Context::Err() const {
  // Done() first, so a deadline that passed unseen still reports as exceeded; every other kind
  // reads as cancelled.
  if (!Done()) return Error();
  std::lock_guard<std::mutex> g(mu_);
  if (err_ == ErrorKind::DeadlineExceeded)
    return Error::New("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return Error::New("context canceled", ErrorKind::Cancelled);
}

void Context::CancelWith(ErrorKind kind) {
  std::unique_lock<std::mutex> lock(mu_);
  // The first kind wins and later calls return at once. This makes Cancel idempotent and settles a
  // race between deadline and Cancel.
  if (err_ != ErrorKind::None) return;
  err_ = kind;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // The eventfd counter is never read back, so the descriptor stays readable for every later
    // poll.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  cv_.notify_all();
  // Callbacks run one at a time with the lock released; Unregister waits for
  // the one that is running, so its owner can safely go away afterwards.
  while (!callbacks_.empty()) {
    Callback cb = std::move(callbacks_.front());
    callbacks_.pop_front();
    running_id_ = cb.id;
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    cb.fn();
    lock.lock();
    // Clearing running_id_ and notifying releases any Unregister waiting for this callback.
    running_id_ = 0;
    cv_.notify_all();
  }
}

int Context::WakeFd() {
  std::lock_guard<std::mutex> g(mu_);
  if (wake_fd_ < 0) {
    // A failed eventfd stays -1 and is tried again on the next call; WaitFd then polls only its
    // own descriptor.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A context cancelled before the descriptor existed marks it at once, so pollers still see the
    // cancellation.
    if (wake_fd_ >= 0 && err_ != ErrorKind::None) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }
  return wake_fd_;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) {
  CancelRegistration reg;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A deadline that has passed but is not yet settled counts as cancelled here.
    if (err_ == ErrorKind::None && !(deadline_ && Clock::now() >= *deadline_)) {
      reg.ctx_ = weak_from_this();
      reg.id_ = next_id_++;
      callbacks_.push_back(Callback{reg.id_, std::move(fn)});
      return reg;
    }
  }
  Done();  // settle a passed deadline
  // Runs after Done() has set err_, so a child callback reads DeadlineExceeded. It runs outside
  // mu_ because it may take this context's lock.
  fn();
  return reg;
}

CancelRegistration Context::TryOnCancel(std::function<void()> fn) {
  CancelRegistration reg;
  if (Done()) return reg;
  std::lock_guard<std::mutex> g(mu_);
  // Checked again under the lock: a cancel between Done() and here makes the registration
  // inactive. A later cancel finds the callback in the list, so no wake-up is lost.
  if (err_ != ErrorKind::None) return reg;
  reg.ctx_ = weak_from_this();
  reg.id_ = next_id_++;
  callbacks_.push_back(Callback{reg.id_, std::move(fn)});
  return reg;
}

// Ids start at 1 and only grow, so 0 means none and running_id_ names one callback. When the id is
// not in the list, the callback has either run already or is running now; only the second case
// waits.
void Context::Unregister(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->id == id) {
      callbacks_.erase(it);
      return;
    }
  }
  // A callback that drops its own registration (a child context released
  // inside its parent's cancellation) must not wait for itself.
  if (running_id_ == id && running_thread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_id_ != id; });
}

// Cancellation is checked before the end of the sleep. Example: Sleep(5s) with a deadline 30ms
// away waits only until the deadline, breaks, settles DeadlineExceeded and returns false.
bool Context::Sleep(Clock::duration d) {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (err_ != ErrorKind::None) return false;
    auto now = Clock::now();
    if (deadline_ && now >= *deadline_) break;
    if (now >= until) return true;
    auto wake = until;
    if (deadline_ && *deadline_ < wake) wake = *deadline_;
    cv_.wait_until(lock, wake);
  }
  lock.unlock();
  // Called after the unlock because CancelWith takes mu_.
  Done();
  return false;
}

// The timeout counts from entry. Each poll waits until the earlier of that limit and the deadline,
// rounded up by 1ms so that poll does not wake just early and spin. For example, 2.4ms left is cut
// to 2 and polled as 3; a passed limit polls with 0.
WaitResult WaitFd(Context& ctx, int fd, short events, std::optional<Clock::duration> timeout) {
  std::optional<Clock::time_point> until;
  if (timeout) until = Clock::now() + *timeout;
  int wake = ctx.WakeFd();
  for (;;) {
    if (ctx.Done()) return WaitResult::Cancelled;
    int ms = -1;
    auto dl = ctx.Deadline();
    std::optional<Clock::time_point> limit = until;
    if (dl && (!limit || *dl < *limit)) limit = dl;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now()).count();
      ms = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    struct pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, wake >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    // The descriptor is checked before the context, so readiness that coincides with cancellation
    // reports Ready.
    if (p[0].revents & (events | POLLHUP | POLLERR | POLLNVAL)) {
      if (p[0].revents & POLLNVAL) return WaitResult::Failed;
      return WaitResult::Ready;
    }
    // Without a descriptor event, the wake-up was the eventfd, the deadline (settled by Done), the
    // own timeout, or an early return that loops.
    if (ctx.Done()) return WaitResult::Cancelled;
    if (until && Clock::now() >= *until) return WaitResult::Timeout;
  }
}

}  // namespace common
