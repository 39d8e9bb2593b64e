// The console and auxiliary line sockets of a node ("con.sock", "aux.sock").
// The lines themselves live in kavrin/lines/; the node record holds their
// listeners.
#pragma once

#include "kavrin/lines/lines.hpp"

namespace kavrin {

using lines::LineListener;

}  // namespace kavrin
