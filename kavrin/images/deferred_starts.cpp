/*
 * Delays per-node starts: Arm records an entry under mu_ with a fresh sequence number and a cancel
 * context derived from the service context, then gives the task group a task that sleeps for the
 * delay, claims the entry only if its sequence still matches, and runs the start. Cancel and a
 * repeated Arm cancel the old entry's context, so that task finds no matching entry and returns.
 */
#include "kavrin/images/deferred_starts.hpp"

namespace kavrin::images {

std::string DeferredStarts::Arm(const UUID& node, std::function<void()> start) {
  auto ctx = common::Context::WithCancel(ctx_);
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The sequence tells this arming apart from a later one for the same node; the task and the
    // failure path below compare it before touching the entry.
    seq = next_++;
    auto [it, made] = armed_.try_emplace(node, Entry{seq, ctx});
    if (!made) {
      it->second.ctx->Cancel();
      it->second = Entry{seq, ctx};
    }
  }
  std::string err = tasks_.TryGo("deferred start " + node.String(), [this, node, seq, ctx, start = std::move(start)] {
    bool slept = ctx->Sleep(delay_);
    bool mine = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = armed_.find(node);
      if (it != armed_.end() && it->second.seq == seq) {
        mine = true;
        armed_.erase(it);
      }
    }
    // Cancelled, replaced, or the service is going down.
    if (!slept || !mine || ctx_->Done()) return;
    start();
  });
  // Only this arming's entry is removed; a newer Arm for the node may already have replaced it.
  if (!err.empty()) {
    // No thread for it: the start is not armed at all.
    std::lock_guard<std::mutex> g(mu_);
    auto it = armed_.find(node);
    if (it != armed_.end() && it->second.seq == seq) armed_.erase(it);
  }
  return err;
}

bool DeferredStarts::Cancel(const UUID& node) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = armed_.find(node);
  if (it == armed_.end()) return false;
  it->second.ctx->Cancel();
  armed_.erase(it);
  return true;
}

size_t DeferredStarts::Armed() const {
  std::lock_guard<std::mutex> g(mu_);
  return armed_.size();
}

}  // namespace kavrin::images
