#include "zephrin/server/frame_queue.hpp"

namespace zephrin::server {

bool FrameQueue::TrySend(FrameForwardRequest r) { return TryPut(std::move(r), false, nullptr) != Put::Refused; }

FrameQueue::Put FrameQueue::TryPut(FrameForwardRequest r, bool mayForward, FrameForwardRequest* forward) {
  // Full a moment ago is full: the frame would have come a moment late.
  if (size_.load(std::memory_order_relaxed) >= capacity_) return Put::Refused;
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || items_.size() >= capacity_) return Put::Refused;
  const bool forwarding = mayForward && !moving_;
  if (forwarding) {
    moving_ = true;
    if (items_.empty()) {
      *forward = std::move(r);
      return Put::Forward;
    }
    // Frames that waited for the receiver's readiness go first.
    *forward = std::move(items_.front());
    items_.pop_front();
  }
  items_.push_back(std::move(r));
  size_.store(items_.size(), std::memory_order_relaxed);
  // While a frame moves, its end takes this one too: no need to wake anyone.
  if (!moving_ && waiting_) cv_.notify_one();
  return forwarding ? Put::Forward : Put::Queued;
}

void FrameQueue::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool FrameQueue::Closed() const { return closed_.load(std::memory_order_relaxed); }

size_t FrameQueue::Size() const { return size_.load(std::memory_order_relaxed); }

FrameQueue::Work FrameQueue::Wait(common::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // The callback takes mu_ before notifying, so a cancellation cannot slip
  // in between the check of Done() and the wait.
  common::CancelRegistration reg = ctx.TryOnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  Work w;
  for (;;) {
    if (!reg.Active() || ctx.Done()) break;
    const bool timed = moving_ && inFlight_ && injection_ != expired_;
    if (timed) {
      // The limit first: sending a rest must not hold it up.
      const auto now = common::Clock::now();
      if (now >= deadline_) {
        expired_ = injection_;
        w.kind = Work::Kind::Expired;
        w.now = now;
        break;
      }
    }
    if (handOff_) {
      w.kind = Work::Kind::Frame;
      w.frame = std::move(*handOff_);
      handOff_.reset();
      break;
    }
    if (rest_) {
      rest_ = false;
      w.kind = Work::Kind::Rest;
      if (timed) w.until = deadline_;
      break;
    }
    if (!moving_ && !closed_ && !items_.empty()) {
      moving_ = true;
      w.kind = Work::Kind::Frame;
      w.frame = std::move(items_.front());
      items_.pop_front();
      size_.store(items_.size(), std::memory_order_relaxed);
      break;
    }
    waiting_ = true;
    // A later injection may begin meanwhile: its limit is seen when this
    // one's passes, or at the end of an idle sleep, which is never later
    // than the limit of an injection begun during it.
    wakeAt_ = timed ? deadline_ : common::Clock::now() + idleWake_;
    cv_.wait_until(lock, wakeAt_);
    waiting_ = false;
  }
  // The callback may be waiting for mu_: let it go before unregistering.
  lock.unlock();
  reg.Reset();
  return w;
}

void FrameQueue::Begin(common::Clock::time_point deadline, std::vector<uint8_t> receiverCopy) {
  std::lock_guard<std::mutex> g(mu_);
  inFlight_ = true;
  deadline_ = deadline;
  copy_ = std::move(receiverCopy);
  ++injection_;
  // A task asleep past this limit must see it.
  if (waiting_ && deadline < wakeAt_) cv_.notify_one();
}

std::vector<uint8_t> FrameQueue::End() {
  std::lock_guard<std::mutex> g(mu_);
  inFlight_ = false;
  return std::move(copy_);
}

std::optional<FrameForwardRequest> FrameQueue::Next() {
  std::lock_guard<std::mutex> g(mu_);
  if (!closed_ && !items_.empty()) {
    FrameForwardRequest r = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    return r;
  }
  moving_ = false;
  return std::nullopt;
}

void FrameQueue::RestLeft() {
  std::lock_guard<std::mutex> g(mu_);
  rest_ = true;
  if (waiting_) cv_.notify_one();
}

void FrameQueue::HandOff(FrameForwardRequest r) {
  std::lock_guard<std::mutex> g(mu_);
  handOff_ = std::move(r);
  if (waiting_) cv_.notify_one();
}

}  // namespace zephrin::server
