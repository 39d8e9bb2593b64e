// Network links of nodes and their interface states. The work is done by
// kavrin/links/ (veth pairs, namespaces, host-end states, the DHCP client
// task); this file hands it the node record's fields, its locks and the
// service's tasks.
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "kavrin/links/device.hpp"
#include "kavrin/links/dhcp_client.hpp"
#include "kavrin/links/names.hpp"
#include "kavrin/links/netns.hpp"
#include "kavrin/links/resolver_file.hpp"
#include "kavrin/links/state.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

// What a start gives each DHCP client.
constexpr int kDhcpAttempts = 20;

bool runsDhcp(const Device& d) { return d.Enabled && d.EnableDhcp; }

bool runningFlag(const Orrerycontainer& node) {
  std::shared_lock<std::shared_mutex> g(node.mu);
  return node.Running;
}

// The target name of the device in `slot`, or why the slot is refused. A
// refusal touches no link, changes no flag and keeps no lock; the devices
// list itself never changes once the node is registered.
common::Result<std::string> slotTarget(const Orrerycontainer& node, int64_t slot) {
  std::string target;
  {
    std::shared_lock<std::shared_mutex> g(node.mu);
    if (slot < 0 || slot >= static_cast<int64_t>(node.Devices.size())) {
      return common::Errorf("no device in slot {}", slot);
    }
    target = node.Devices[static_cast<size_t>(slot)].TargetName;
  }
  if (auto err = links::CheckInterfaceName(target)) return err;
  return target;
}

InterfaceState stateText(bool up) { return up ? InterfaceStateUp : InterfaceStateDown; }

}  // namespace

common::Result<std::vector<InterfaceState>> Kavrin::interfaceStates(const NodePtr& node) {
  const bool running = runningFlag(*node);
  std::unique_lock<std::shared_mutex> g(node->mu);
  std::vector<InterfaceState> states;
  std::vector<bool> enabled;
  for (const auto& d : node->Devices) {
    if (!running) {
      if (auto err = links::CheckInterfaceName(d.TargetName)) return err;
      states.push_back(InterfaceStateDown);
      continue;
    }
    auto up = links::HostEndUp(d.TargetName);
    if (!up) return up.error();
    states.push_back(stateText(*up));
    enabled.push_back(*up);
  }
  // The flags change only once every device has been read.
  for (size_t i = 0; i < enabled.size(); ++i) node->Devices[i].Enabled = enabled[i];
  if (auto err = writeConfigFileLocked(*node)) {
    log_.With({{"id", node->Id.String()}}).Error("interface state write config file", {{"err", err}});
  }
  return states;
}

common::Result<InterfaceState> Kavrin::interfaceState(const NodePtr& node, int64_t slot) {
  auto target = slotTarget(*node, slot);
  if (!target) return target.error();
  const bool running = runningFlag(*node);
  std::unique_lock<std::shared_mutex> g(node->mu);
  if (!running) return InterfaceStateDown;
  auto up = links::HostEndUp(*target);
  if (!up) return up.error();
  node->Devices[static_cast<size_t>(slot)].Enabled = *up;
  return stateText(*up);
}

namespace {

common::Error switchDevice(Orrerycontainer& node, int64_t slot, bool up) {
  if (!runningFlag(node)) return common::Error::New("container not running");
  auto target = slotTarget(node, slot);
  if (!target) return target.error();
  std::unique_lock<std::shared_mutex> g(node.mu);
  if (auto err = links::SwitchHostEnd(*target, up)) return err;
  node.Devices[static_cast<size_t>(slot)].Enabled = up;
  return {};
}

}  // namespace

common::Error Kavrin::interfaceDown(const NodePtr& node, int64_t slot) {
  if (auto err = switchDevice(*node, slot, false)) return err;
  if (auto err = writeConfigFile(node)) {
    log_.With({{"id", node->Id.String()}}).Error("interface state write config file", {{"err", err}});
  }
  return {};
}

common::Error Kavrin::interfaceUp(const NodePtr& node, int64_t slot) {
  if (auto err = switchDevice(*node, slot, true)) return err;
  if (auto err = writeConfigFile(node)) {
    log_.With({{"id", node->Id.String()}}).Error("interface state write config file", {{"err", err}});
  }
  return {};
}

void Kavrin::prepareNetworkDevices(const NodePtr& node, const common::log::Logger& log) {
  std::vector<Device> devices;
  std::vector<StaticRoute> routes;
  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    devices = node->Devices;
    routes = node->StaticRoutes;
  }
  links::LogRoutesOnNoDevice(devices, routes, log);
  if (std::none_of(devices.begin(), devices.end(), runsDhcp)) return;
  // Each start's DHCP blocks replace the last start's: resolvers read only
  // the first three name servers.
  if (auto err = links::TruncateResolverFile(node->nodeDir + "/resolv.conf", node->resolvMu)) {
    log.Error("resolv.conf truncate", {{"err", err}});
  }
}

common::Error Kavrin::createNetworkDevice(const NodePtr& node, const std::shared_ptr<const links::NetNamespace>& ns,
                                          const common::log::Logger& log, const Device& device, uint64_t run) {
  std::map<std::string, std::string> nameMap;
  std::vector<StaticRoute> routes;
  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    nameMap = node->DeviceNameMap;
    routes = node->StaticRoutes;
  }
  auto built = links::BuildNetworkDevice(ns, device, nameMap, routes, log);
  if (!built) return built.error();
  if (!built->dhcp) return {};
  // A device whose DHCP client cannot start fails as a whole: its pair goes
  // again, as after any failure of its set-up.
  if (auto err = dhclient4(node, built->ns, built->nodeName, kDhcpAttempts, built->log, run)) {
    built->log.Error("cleanup due to", {{"err", err}});
    if (auto derr = links::RemoveNetworkDevice(*built)) built->log.Error("link delete", {{"err", derr}});
    return err;
  }
  return {};
}

common::Error Kavrin::dhclient4(const NodePtr& node, std::shared_ptr<const links::NetNamespace> ns, const std::string& ifname,
                                int attempts, const common::log::Logger& log, uint64_t run) {
  links::DhcpClientParams p;
  p.ctx = ctx_;
  p.ns = std::move(ns);
  p.ifname = ifname;
  p.attempts = attempts;
  // A run that ended counts as not running even when a new one runs (a
  // quick stop and start): the new run has its own client. An inspection
  // failure counts as not running. This runs on the task's own thread,
  // never on the one switched into the node.
  p.running = [this, node, run] {
    {
      std::shared_lock<std::shared_mutex> g(node->mu);
      if (node->deaths != run) return false;
    }
    auto r = isRunning(node);
    return r && *r;
  };
  p.resolverPath = node->nodeDir + "/resolv.conf";
  p.resolverMu = &node->resolvMu;  // `node` is kept by the task
  p.log = log;
  std::string err = wg_.TryGo("dhcp " + node->Id.String() + " " + ifname, [this, node, p = std::move(p)] {
    links::RunDhcpClient(p);
    log_.Info("dhcp done");
  });
  if (!err.empty()) return common::Error::New(err);
  return {};
}

}  // namespace kavrin
