/*
 * Decides which static routes go on which devices by testing whether a route's gateway lies in one
 * of a device's prefixes. RoutesOnNoDevice reuses RoutesOnLink one route at a time to report the
 * routes that no device takes.
 */
#include "kavrin/links/routes.hpp"

namespace kavrin::links {

bool CompleteRoute(const StaticRoute& r) {
  // A negative prefix length marks a prefix that is not usable.
  return r.Gateway && !r.Gateway->Empty() && r.Prefix && r.Prefix->PrefixLength() >= 0;
}

std::vector<StaticRoute> RoutesOnLink(const Device& device, const std::vector<StaticRoute>& routes) {
  std::vector<StaticRoute> out;
  for (const auto& r : routes) {
    if (!CompleteRoute(r)) continue;
    for (const auto& p : device.IpPrefixes) {
      if (p.Contains(*r.Gateway)) {
        out.push_back(r);
        break;
      }
    }
  }
  return out;
}

std::vector<SkippedRoute> RoutesOnNoDevice(const std::vector<Device>& devices, const std::vector<StaticRoute>& routes) {
  std::vector<SkippedRoute> out;
  for (const auto& r : routes) {
    if (!CompleteRoute(r)) {
      out.push_back({r, "no gateway or prefix"});
      continue;
    }
    bool placed = false;
    for (const auto& d : devices) {
      if (!RoutesOnLink(d, {r}).empty()) placed = true;
    }
    if (!placed) out.push_back({r, "gateway on no device's link"});
  }
  return out;
}

std::string PrefixText(const StaticRoute& r) { return r.Prefix ? r.Prefix->String() : ""; }
std::string GatewayText(const StaticRoute& r) { return r.Gateway ? r.Gateway->MarshalText() : ""; }

}  // namespace kavrin::links
