// A receiver's frame queue (100 frames) and the turn to forward its next
// frame.
//
// A receiver's frames are forwarded one at a time, in queue order, with one
// injection under way at a time. The session's forwarding task takes a
// frame when the forwarding stands still. When an injection ends (its
// answer read, its time limit reached, its connection gone), whoever ends
// it goes on with the next frame at once (Next): usually the receiver's
// connection reader, which has just read the answer, so that a receiver
// kept busy never waits for the forwarding task to be woken. A frame that
// comes while the forwarding stands still is forwarded by whoever brings it
// when it may (Put with `mayForward`: the fan-out, once the receiver is
// ready), otherwise by the task. The task is woken only for such a frame,
// for a frame handed back to it (HandOff), for the rest of a message the
// receiver's connection could send only part of (RestLeft), and for the
// time limit of the injection under way. It watches that limit from its
// own sleep, which lasts at most `idleWake` (no longer than the limit of
// any injection), so an injection begun while it sleeps needs no wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/core/context.hpp"
#include "zephrin/server/frame_request.hpp"

namespace zephrin::server {

class FrameQueue {
 public:
  // `idleWake`: the longest the task sleeps with no limit to watch; at most
  // the time limit of the injections begun.
  explicit FrameQueue(size_t capacity, common::Clock::duration idleWake = std::chrono::seconds(5))
      : capacity_(capacity), idleWake_(idleWake) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Puts a frame in without waiting; false when the queue is full or closed.
  bool TrySend(FrameForwardRequest r);
  enum class Put {
    Refused,  // full or closed: the frame is dropped
    Queued,   // the forwarding goes on with it
    Forward,  // the forwarding stood still: the caller forwards `*forward` now (the oldest frame queued)
  };
  // As TrySend; with `mayForward`, a frame that finds the forwarding
  // standing still is not left to the task (no wake-up): the caller takes
  // the turn and forwards the oldest queued frame itself, as Next's caller
  // does.
  Put TryPut(FrameForwardRequest r, bool mayForward, FrameForwardRequest* forward);
  // From now on frames are refused, and Next gives none.
  void Close();
  bool Closed() const;
  size_t Size() const;
  // Full now (read without the lock).
  bool Full() const { return size_.load(std::memory_order_relaxed) >= capacity_; }

  struct Work {
    enum class Kind { Frame, Expired, Rest, Cancelled };
    Kind kind = Kind::Cancelled;
    FrameForwardRequest frame;       // Frame: the caller forwards it now
    common::Clock::time_point now{};  // Expired: the injection under way is past its limit at this time
    // Rest: the caller sends the rest of the message left unsent, until the
    // limit of the injection under way, when there is one.
    std::optional<common::Clock::time_point> until;
  };
  // The forwarding task's wait for its next work, until `ctx` ends.
  Work Wait(common::Context& ctx);

  // An injection begins (before its request is written), with its time
  // limit and the receiver's copy of the message, kept for its end.
  void Begin(common::Clock::time_point deadline, std::vector<uint8_t> receiverCopy);
  // The injection under way is over: the copy given to Begin.
  std::vector<uint8_t> End();
  // The forwarding goes on after a frame (injected, failed or dropped): the
  // next frame, which the caller forwards now; none when the queue is empty
  // or closed, and the forwarding stands still until a frame comes.
  std::optional<FrameForwardRequest> Next();
  // A frame taken with Next that could not be started without waiting: the
  // forwarding task starts it.
  void HandOff(FrameForwardRequest r);
  // The receiver's connection has part of a message left unsent, and
  // nobody may be writing: the forwarding task sends the rest.
  void RestLeft();

 private:
  const size_t capacity_;
  const common::Clock::duration idleWake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;           // the forwarding task's wait
  std::deque<FrameForwardRequest> items_;  // guarded by mu_
  // items_.size() and the closed mark, also read without the lock: under a
  // flood most frames find the queue full, and are refused without taking
  // the lock that the other senders and the forwarding want too.
  std::atomic<size_t> size_{0};          // written under mu_
  std::atomic<bool> closed_{false};      // written under mu_
  // A frame is being forwarded: taken, and its injection not yet over.
  bool moving_ = false;                   // guarded by mu_
  bool inFlight_ = false;                 // an injection is under way; guarded by mu_
  common::Clock::time_point deadline_{};  // its time limit; guarded by mu_
  uint64_t injection_ = 0;                // its number; guarded by mu_
  std::vector<uint8_t> copy_;             // its receiver's copy; guarded by mu_
  uint64_t expired_ = 0;                  // the last one reported Expired; guarded by mu_
  std::optional<FrameForwardRequest> handOff_;  // guarded by mu_
  bool rest_ = false;                           // RestLeft was called; guarded by mu_
  bool waiting_ = false;   // the task waits in Wait; guarded by mu_
  common::Clock::time_point wakeAt_{};  // ... until then; guarded by mu_
};

}  // namespace zephrin::server
