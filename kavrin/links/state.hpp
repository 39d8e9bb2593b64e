// The interface states of node links: the host ends in the service's own
// network namespace, read and switched by name. Only a veth end is read or
// switched; any other link of the name (a client could name "eth0" or a lab
// bridge) is refused, and so is a name the kernel would not keep as given.
#pragma once

#include <string>

#include "common/core/error.hpp"

namespace kavrin::links {

// Whether host end `name` is operationally up (a veth end is up only while
// both ends are). Fails when the name is invalid, no link has it, or the
// link is not a veth.
common::Result<bool> HostEndUp(const std::string& name);

// Sets host end `name` administratively up or down; the same refusals.
common::Error SwitchHostEnd(const std::string& name, bool up);

}  // namespace kavrin::links
