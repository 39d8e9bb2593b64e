/*
 * Builds one node device as a veth pair and can remove it again. BuildNetworkDevice checks both
 * names, clears a left-over veth host end, and creates the pair with the node end placed through
 * the namespace descriptor. It then hands the node end to setupNSNetworkDevice on a thread inside
 * that namespace, and brings the host end up last. Any failure once the pair exists goes through
 * one cleanup that deletes the host end, which takes the node end with it. RemoveNetworkDevice
 * deletes by the stored host index, and LogRoutesOnNoDevice only reports routes that no device
 * will carry.
 */
#include "kavrin/links/device.hpp"

#include "kavrin/links/ethtool.hpp"
#include "kavrin/links/names.hpp"
#include "kavrin/links/routes.hpp"
#include "kavrin/links/rtnl.hpp"

namespace kavrin::links {

namespace {

// Feeds only the debug log about the pair; the netlink call takes the values themselves.
std::string vethText(const Device& d, const std::string& nodeName, const NetNamespace& ns) {
  return "veth " + d.TargetName + " peer " + nodeName + " mac " + d.MacAddress.String() + " netns " + ns.path();
}

}  // namespace

common::Error setupNSNetworkDevice(int peerIndex, const Device& device, const std::vector<StaticRoute>& routes,
                                   const common::log::Logger& log) {
  auto nl = Rtnl::Open();
  if (!nl) return nl.error();
  auto peer = nl->LinkByIndex(peerIndex);
  if (!peer) {
    log.Debug("peer linkbyindex failed");
    return peer.error();
  }
  for (const auto& p : device.IpPrefixes) {
    log.Info("add address", {{"address", p.String()}});
    if (auto err = nl->AddAddress(peer->index, p)) {
      log.Debug("peer addradd failed");
      return err;
    }
  }
  // A checksum failure is logged and the device is kept: the link still works.
  if (auto err = disableTxChecksum(peer->name)) log.Error("peer checksum off failed (ignored)", {{"err", err}});
  // A disabled device keeps its addresses, but its node end stays down, so its routes cannot be
  // added.
  if (!device.Enabled) {
    if (!routes.empty()) log.Warn("routes skipped, device is not enabled", {{"count", routes.size()}});
    return {};
  }
  // Up before the route loop, since a route through a gateway needs a link that is up.
  if (auto err = nl->SetLinkUp(peer->index, true)) {
    log.Debug("peer linksetup failed");
    return err;
  }
  for (const auto& r : routes) {
    const std::string prefix = PrefixText(r), gw = GatewayText(r);
    if (auto err = nl->AddRoute(peer->index, r.Prefix, *r.Gateway)) {
      // The device stays: its link works, only this route is missing (the
      // same prefix on another device gives "file exists").
      log.Error("peer routeadd failed", {{"prefix", prefix}, {"gw", gw}, {"err", err}});
      continue;
    }
    log.Info("add route", {{"prefix", prefix}, {"gw", gw}});
  }
  return {};
}

common::Result<BuiltDevice> BuildNetworkDevice(const std::shared_ptr<const NetNamespace>& ns, const Device& device,
                                               const std::map<std::string, std::string>& deviceNameMap,
                                               const std::vector<StaticRoute>& staticRoutes,
                                               const common::log::Logger& callerLog) {
  BuiltDevice built;
  built.log = callerLog.With({{"device", device.DeviceName}, {"target", device.TargetName}});
  const auto& log = built.log;
  // A device name with no entry in the map is used unchanged, so "eth3" stays "eth3".
  built.nodeName = lookup(deviceNameMap, device.DeviceName, log);
  // Both names are checked before netlink is opened, so a bad name touches no link.
  if (auto err = CheckInterfaceName(device.TargetName)) return err;
  if (auto err = CheckInterfaceName(built.nodeName)) return err;
  built.ns = ns;

  auto nl = Rtnl::Open();
  if (!nl) return nl.error();

  // A host end left from an earlier start of the node (its namespace ended
  // without taking the pair along, or the service stopped first).
  if (auto old = nl->LinkByName(device.TargetName); !old) {
    // A missing link of that name is the usual case, so this is only a debug record.
    log.Debug("linkdel failed (normal)", {{"err", old.error()}});
  } else if (!old->isVeth()) {
    log.Debug("linkdel failed (normal)",
              {{"err", "link " + device.TargetName + " is of kind \"" + old->kind + "\", not veth: left alone"}});
  } else if (auto err = nl->DeleteLink(old->index)) {
    log.Debug("linkdel failed (normal)", {{"err", err}});
  }

  const std::string veth = vethText(device, built.nodeName, *ns);
  if (auto err = nl->AddVethPair(device.TargetName, built.nodeName, device.MacAddress, ns->fd())) {
    log.Debug("linkadd failed", {{"veth", veth}});
    return err;
  }

  // Stays 0 until the host end is found; cleanup then falls back to a lookup by name.
  int hostIndex = 0;
  // Returns `cause` unchanged, so the caller sees the first failure and a failed delete is only
  // logged. Without an index it deletes a link of the target name only if that link is a veth, and
  // a failed lookup is logged as the delete error.
  auto cleanup = [&](const common::Error& cause) {
    log.Error("cleanup due to", {{"err", cause}});
    common::Error derr;
    if (hostIndex > 0) {
      derr = nl->DeleteLink(hostIndex);
    } else if (auto host = nl->LinkByName(device.TargetName); host && host->isVeth()) {
      derr = nl->DeleteLink(host->index);
    } else if (!host) {
      derr = host.error();
    }
    if (derr) log.Error("link delete", {{"err", derr}});
    return cause;
  };

  auto host = nl->LinkByName(device.TargetName);
  // A host end without a positive peer index gives no way to reach the node end, so it counts as a
  // failure.
  if (!host || host->peerIndex <= 0) {
    log.Debug("veth peer index failed", {{"veth", veth}});
    return cleanup(host ? common::Error::New("link " + device.TargetName + ": no peer index") : host.error());
  }
  hostIndex = host->index;
  built.hostIndex = hostIndex;
  const int peerIndex = host->peerIndex;
  log.Debug("veth created", {{"index", hostIndex}, {"peer", peerIndex}});

  // Keeps only the routes whose gateway lies in one of the device's prefixes.
  const auto routes = RoutesOnLink(device, staticRoutes);
  // The lambda captures locals by reference; RunInNamespace yields the lambda's own error, so it
  // has run by the time it returns.
  if (auto err = RunInNamespace(ns, [&] { return setupNSNetworkDevice(peerIndex, device, routes, log); })) {
    return cleanup(err);
  }

  // The host end stays down and `dhcp` stays false, whatever enable_dhcp says.
  if (!device.Enabled) {
    log.Debug("device is not enabled");
    return built;
  }
  auto again = nl->LinkByIndex(hostIndex);
  if (!again) {
    log.Debug("linkbyindex failed");
    return cleanup(again.error());
  }
  if (auto err = nl->SetLinkUp(again->index, true)) {
    log.Debug("with linksetup failed");
    return cleanup(err);
  }
  built.dhcp = device.EnableDhcp;
  log.Debug("device is enabled");
  return built;
}

common::Error RemoveNetworkDevice(const BuiltDevice& built) {
  // A zero index means no pair was recorded, so nothing is deleted.
  if (built.hostIndex <= 0) return {};
  auto nl = Rtnl::Open();
  if (!nl) return nl.error();
  return nl->DeleteLink(built.hostIndex);
}

void LogRoutesOnNoDevice(const std::vector<Device>& devices, const std::vector<StaticRoute>& routes,
                         const common::log::Logger& log) {
  for (const auto& s : RoutesOnNoDevice(devices, routes)) {
    log.Warn("static route skipped", {{"prefix", PrefixText(s.route)}, {"gw", GatewayText(s.route)}, {"reason", s.reason}});
  }
}

}  // namespace kavrin::links
