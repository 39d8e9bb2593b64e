// The X displays of VNC nodes: the service's side of kavrin/display. The
// display manager does the work; here the node record becomes the manager's
// view of it, and a number meets the registry.
#include <shared_mutex>

#include "kavrin/display/manager.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

// The node as the display manager sees it. Its directory and number are set
// before registration; the `vnc` setting is read under the node's lock.
display::Node displayOf(const NodePtr& node) {
  display::Node d;
  d.slots = node;
  d.id = node->Id.String();
  d.dir = node->nodeDir;
  d.number = node->Display;
  std::shared_lock<std::shared_mutex> g(node->mu);
  if (node->Vnc) d.screen = display::Geometry{node->Vnc->Width, node->Vnc->Height, node->Vnc->Depth};
  return d;
}

}  // namespace

common::Result<int64_t> Kavrin::nextFreeDisplay() { return displays_->NextFreeDisplay(); }

void Kavrin::releaseDisplayLocked(const NodePtr& node) {
  const int64_t n = node->Display;
  if (n <= 0) return;
  // A record copied from another node's may carry the same number; it stays
  // taken while one of them is registered.
  for (const auto& [id, other] : containers_) {
    if (other != node && other->Display == n) return;
  }
  displays_->Release(n);
}

std::vector<std::string> Kavrin::prepareVNCmounts(const NodePtr& node, std::vector<std::string> mounts) {
  auto n = displays_->PrepareMounts(node->nodeDir, mounts);
  if (!n) {
    // Without a number the node runs without a display.
    log_.Error("display number", {{"id", node->Id.String()}, {"err", n.error()}});
    return mounts;
  }
  node->Display = *n;  // not registered yet: nobody else sees the record
  return mounts;
}

void Kavrin::adoptDisplayProcesses(const NodePtr& node, const common::log::Logger& log) {
  displays_->Adopt(displayOf(node), log);
}

void Kavrin::startDisplay(const NodePtr& node, const std::string& hostname, const common::log::Logger& log) {
  displays_->StartDisplay(displayOf(node), hostname, log);
}

void Kavrin::endDisplayProcesses(const NodePtr& node, const common::log::Logger& log) {
  displays_->EndDisplayProcesses(displayOf(node), log);
}

void Kavrin::killProc(const common::log::Logger& log, pid_t pid, const NodePtr& node) {
  displays_->StartKillProc(log, pid, displayOf(node));
}

void Kavrin::endRun(const NodePtr& node, const common::log::Logger& log, const common::log::Logger& killLog,
                    std::string_view killLine) {
  closeLineListeners(node);
  bool vnc;
  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    vnc = node->Vnc.has_value();
  }
  // A slot is emptied once its process is collected: a second call finds
  // nothing, or signals a process that is ending already.
  const pid_t pid = node->getPid(Orrerycontainer::kSlotXvfb);
  // A start of the node that runs now owns the display: this is the end of
  // an earlier run reported late, or of the start's own container, which
  // that start deals with.
  if (vnc && pid > 0 && !node->starting) {
    killLog.Info(killLine, {{"pid", pid}});
    // Without a thread to be had the caller ends the X server itself, which
    // holds it up by the few seconds that takes.
    killProc(log, pid, node);
  }
}

}  // namespace kavrin
