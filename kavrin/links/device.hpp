// Building one device of a node as a veth pair: the host end stays in the
// service's network namespace under the device's `target_name`; the node
// end is created directly inside the namespace of the container's main
// process, under the node's name for the device, with its MAC address, its
// addresses and the static routes on its link.
//
// The node's namespace is opened by the caller, once per start, from the
// container's main process id and checked against the service's own
// (NetNamespace::OpenPid); every device of that start uses that one
// descriptor.
//
// Order, and why:
//   1. both names are checked before any link is touched;
//   2. a left-over host end of the name is deleted, but only a veth: a link
//      of another kind is left alone, and the creation then fails;
//   3. the pair is created with the peer placed through the namespace
//      descriptor;
//   4. in the node's namespace: addresses, checksum offload off, and for an
//      enabled device the node end up and then its routes (the kernel
//      refuses a gateway on a link that is down); a disabled device gets no
//      routes;
//   5. an enabled device's host end goes up.
// A failure after step 3 removes the pair again (deleting the host end
// deletes both). A route the kernel refuses is logged and keeps the device.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/log/log.hpp"
#include "kavrin/api/types.hpp"
#include "kavrin/links/netns.hpp"

namespace kavrin::links {

struct BuiltDevice {
  std::shared_ptr<const NetNamespace> ns;  // the node's namespace, for the DHCP client
  std::string nodeName;              // the node end's name
  common::log::Logger log;           // the device logger ("device", "target")
  bool dhcp = false;                 // enabled and enable_dhcp: the caller starts the client
  int hostIndex = 0;                 // the host end, in the service's namespace
};

// Deletes the pair of a built device (through its host end), for a caller
// whose own step after the build failed.
common::Error RemoveNetworkDevice(const BuiltDevice& built);

// `createNetworkDevice`'s work for one device in the node namespace `ns`,
// with `log` the start's logger. `deviceNameMap` and `staticRoutes` are the
// node's.
common::Result<BuiltDevice> BuildNetworkDevice(const std::shared_ptr<const NetNamespace>& ns, const Device& device,
                                               const std::map<std::string, std::string>& deviceNameMap,
                                               const std::vector<StaticRoute>& staticRoutes,
                                               const common::log::Logger& log);

// Step 4, on a thread switched into the node's namespace: the node end is
// link `peerIndex` there; `routes` are the device's share of the static
// routes.
common::Error setupNSNetworkDevice(int peerIndex, const Device& device, const std::vector<StaticRoute>& routes,
                                   const common::log::Logger& log);

// Before a start builds its devices: WARN "static route skipped" with
// "prefix", "gw" and "reason" for each route that goes on no device.
void LogRoutesOnNoDevice(const std::vector<Device>& devices, const std::vector<StaticRoute>& routes,
                         const common::log::Logger& log);

}  // namespace kavrin::links
