// Network links of nodes and their interface states.
#include <shared_mutex>

#include "kavrin/docker/client.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/internal.hpp"

namespace kavrin {

common::Result<std::vector<InterfaceState>> Kavrin::interfaceStates(const NodePtr&) {
  return notAvailable("interface states");
}
common::Result<InterfaceState> Kavrin::interfaceState(const NodePtr&, int64_t) {
  return notAvailable("interface states");
}
common::Error Kavrin::interfaceDown(const NodePtr&, int64_t) { return notAvailable("interface states"); }
common::Error Kavrin::interfaceUp(const NodePtr&, int64_t) { return notAvailable("interface states"); }

// Seam: building a device's link into the node's network namespace goes
// here. Until then a start brings a node up without links.
common::Error Kavrin::createNetworkDevice(const NodePtr&, int64_t, const common::log::Logger&,
                                          const Device&) {
  return {};
}

}  // namespace kavrin
