// The X displays of VNC nodes: their mounts at creation and their steps at a
// node start.
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

// Seam: allocating the display number (from 200), preparing the host
// display socket and the node's "xauthority" file, storing Display and
// appending the two bind mounts go here. Until displays exist a VNC node
// gets its display variables but no display.
std::vector<std::string> Kavrin::prepareVNCmounts(const NodePtr&, std::vector<std::string> mounts) {
  return mounts;
}

// Seam: the display steps of a node start (the host display socket, the
// "xauthority" file, the X server and the VNC server) are built here; until
// then a VNC node starts without a display.
common::Error Kavrin::createDisplaySocket(int64_t) { return {}; }

common::Error Kavrin::createXAuthorityFile(const NodePtr&) { return {}; }

common::Error Kavrin::createDisplay(const NodePtr&, const std::string&, const common::log::Logger&) {
  return {};
}

}  // namespace kavrin
