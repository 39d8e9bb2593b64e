// Interface names of node links: which names the service accepts, and the
// name a device has inside its node.
#pragma once

#include <map>
#include <string>

#include "common/core/error.hpp"
#include "common/log/log.hpp"

namespace kavrin::links {

// Linux keeps at most 15 bytes of an interface name (IFNAMSIZ less the NUL).
inline constexpr size_t kMaxInterfaceName = 15;

// Refuses a name the kernel would not keep as given: empty, longer than 15
// bytes (the kernel would cut it, and the service, as root, would then
// delete or switch another link), "." or "..", or holding a NUL, a control
// character, "/", ":", "%" (the kernel's name template) or white space. The
// error names the name and why.
common::Error CheckInterfaceName(const std::string& name);

// The name of the device `deviceName` inside its node: its entry in
// `deviceNameMap`, else the name itself. A mapped name is logged INFO
// "mapped device" with "from" and "to".
std::string lookup(const std::map<std::string, std::string>& deviceNameMap, const std::string& deviceName,
                   const common::log::Logger& log);

}  // namespace kavrin::links
