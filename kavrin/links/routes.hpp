// Which of a node's static routes go on which of its devices.
//
// A route names a gateway, and the kernel takes a gateway only on a link
// where it is reachable: a route goes on each enabled device whose
// ip_prefixes hold its gateway, and nowhere else. (Adding every route on
// every device fails with "Nexthop has invalid gateway" on all but one.)
// A route without gateway or prefix (both are optional in the wire form)
// is skipped.
#pragma once

#include <string>
#include <vector>

#include "kavrin/api/types.hpp"

namespace kavrin::links {

// Gateway and prefix both present and usable.
bool CompleteRoute(const StaticRoute& r);

// The complete routes of `routes` whose gateway lies in one of `device`'s
// prefixes, in order. Whether the device is enabled is the caller's test.
std::vector<StaticRoute> RoutesOnLink(const Device& device, const std::vector<StaticRoute>& routes);

// A route that goes on no device, and why.
struct SkippedRoute {
  StaticRoute route;
  std::string reason;  // "no gateway or prefix", "gateway on no device's link"
};
std::vector<SkippedRoute> RoutesOnNoDevice(const std::vector<Device>& devices, const std::vector<StaticRoute>& routes);

// "<prefix>" and "<gateway>" as logs show them; "" for a missing one.
std::string PrefixText(const StaticRoute& r);
std::string GatewayText(const StaticRoute& r);

}  // namespace kavrin::links
