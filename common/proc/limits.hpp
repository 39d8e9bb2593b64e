// Process resource limits set at start-up.
#pragma once

#include <string>

namespace common::proc {

// Raises the soft limit of open descriptors to the hard limit: each running
// node holds sockets and connections of its own. Returns a failure's text,
// empty when the limit was raised or already there.
std::string RaiseDescriptorLimit();

}  // namespace common::proc
