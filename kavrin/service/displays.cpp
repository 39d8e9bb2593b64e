// The X displays of VNC nodes.
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

// Seam: allocating the display number (from 200), preparing the host
// display socket and the node's "xauthority" file, storing Display and
// appending the two bind mounts go here. Until displays exist a VNC node
// gets its display variables but no display.
std::vector<std::string> Kavrin::prepareVNCmounts(const NodePtr&, std::vector<std::string> mounts) {
  return mounts;
}

// Seam: reading a display process's pid file (a number, and that process
// still exists) goes here. Until displays exist no display process runs.
pid_t Kavrin::readPidFile(const std::string&) { return 0; }

}  // namespace kavrin
