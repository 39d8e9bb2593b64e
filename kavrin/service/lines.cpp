// The console and auxiliary line sockets of nodes: the service's side hands
// the node's settings and listener slots to the lines (kavrin/lines/).
#include <memory>
#include <shared_mutex>

#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

lines::Lines::Slots slotsOf(Orrerycontainer& node) { return {node.mu, node.aux, node.console}; }

}  // namespace

lines::LineNode Kavrin::lineNodeOf(const NodePtr& node) const {
  Container c = node->CopyContainer();
  lines::LineNode n;
  n.id = c.Id.String();
  n.nodeDir = node->nodeDir;
  n.dockerId = c.Docker.Id;
  n.shell = c.Shell;
  n.day0cmd = c.Day0cmd;
  n.userId = c.UserId;
  // The node record's own flag, kept alive with the record.
  n.day0done = std::shared_ptr<std::atomic<bool>>(node, &node->day0done);
  return n;
}

void Kavrin::startLines(const NodePtr& node) { lines_->startLines(lineNodeOf(node), slotsOf(*node)); }

void Kavrin::closeLineListeners(const NodePtr& node) {
  lines_->closeLineListeners(node->Id.String(), slotsOf(*node));
}

}  // namespace kavrin
