// The console and auxiliary line sockets of nodes.
#include <shared_mutex>

#include "kavrin/service/kavrin.hpp"

namespace kavrin {

// Seam: opening "aux.sock" (for a node with a shell) and then "con.sock" in
// the node directory, with the day-0 command on the first connection, goes
// here. Until the line sockets exist a node has no line listeners.
void Kavrin::startLines(const NodePtr&) {}

void Kavrin::closeLineListeners(const NodePtr& node) {
  std::unique_lock<std::shared_mutex> g(node->mu);
  if (node->aux) {
    node->aux->Close();
    node->aux.reset();
  }
  if (node->console) {
    node->console->Close();
    node->console.reset();
  }
}

}  // namespace kavrin
