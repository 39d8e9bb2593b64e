// The display steps of a node start. Seam: the VNC displays (the host
// display socket, the "xauthority" file, the X server and the VNC server)
// are built here; until then a VNC node starts without a display.
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

common::Error Kavrin::createDisplaySocket(int64_t) { return {}; }

common::Error Kavrin::createXAuthorityFile(const NodePtr&) { return {}; }

common::Error Kavrin::createDisplay(const NodePtr&, const std::string&, const common::log::Logger&) {
  return {};
}

}  // namespace kavrin
