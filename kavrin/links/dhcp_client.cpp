#include "kavrin/links/dhcp_client.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include "kavrin/links/resolver_file.hpp"
#include "kavrin/links/rtnl.hpp"

namespace kavrin::links {

namespace {

uint32_t newXid() {
  static std::mutex mu;
  static std::random_device rd;
  std::lock_guard<std::mutex> g(mu);
  return rd();
}

// Whether the namespace has an IPv4 default route out of another link than
// `index`.
bool defaultRouteElsewhere(Rtnl& nl, int index) {
  auto all = nl.Routes4(0);
  if (!all) return false;
  return std::any_of(all->begin(), all->end(),
                     [&](const Route& r) { return r.destination == "0.0.0.0/0" && r.index != index; });
}

}  // namespace

common::Error applyNetworkConfig(const std::string& ifname, const dhcp::NetworkConfig& config,
                                 const common::log::Logger& log, bool& routed) {
  routed = false;
  auto nl = Rtnl::Open();
  if (!nl) return nl.error();
  auto link = nl->LinkByName(ifname);
  if (!link) return link.error();
  if (!config.Addresses.empty()) {
    const auto& a = config.Addresses.front();
    log.Info("dhcp add address", {{"address", a.String()}});
    auto address = IPNet::Parse(a.String());
    if (!address) return address.error();
    if (auto err = nl->AddAddress(link->index, *address)) return err;
  }
  if (config.Routers.empty()) return {};
  auto routes = nl->Routes4(link->index);
  if (!routes) {
    log.Error("dhcp route list", {{"err", routes.error()}});
    return routes.error();
  }
  for (const auto& r : *routes) {
    log.Debug("dhcp route", {{"route", r.text}});
    if (r.destination != "0.0.0.0/0") continue;
    if (auto err = nl->DeleteRoute(r)) log.Error("dhcp route del", {{"err", err}});
  }
  const auto gwText = dhcp::Ip4Text(config.Routers.front());
  log.Info("dhcp gw", {{"gw", gwText}});
  auto gw = IP::Parse(gwText);
  if (!gw) return gw.error();
  if (auto err = nl->AddRoute(link->index, std::nullopt, *gw)) {
    // A second DHCP device of the node: the first one's default route is
    // there, on its own link, and the kernel takes one only. The lease still
    // holds (its address stays, its name servers are written).
    if (!defaultRouteElsewhere(*nl, link->index)) return err;
    log.Warn("dhcp default route", {{"err", err}});
  }
  routed = true;
  return {};
}

void RunDhcpClient(const DhcpClientParams& p) {
  const auto& log = p.log;
  const int attempts = std::max(1, p.attempts);
  auto thread = NamespaceThread::Start(p.ns);
  if (!thread) {
    log.Error("dhcp exchange", {{"err", thread.error()}});
    return;
  }
  std::unique_ptr<dhcp::PacketTransport> transport;
  auto opened = (*thread)->Run([&]() -> common::Error {
    auto t = dhcp::PacketTransport::Open(p.ifname);
    if (!t) return t.error();
    transport = std::move(*t);
    return {};
  });
  if (opened) {
    log.Error("dhcp exchange", {{"err", opened}});
    return;
  }

  std::optional<dhcp::Lease> lease;
  for (int n = 1; n <= attempts && !lease; ++n) {
    log.Info("dhcp attempt", {{"now", n}, {"max", attempts}});
    if (p.ctx->Done()) {
      log.Info("dhcp ctx done");
      return;
    }
    if (!p.running()) {
      log.Info("dhcp aborted, container not running");
      return;
    }
    common::Result<dhcp::Lease> got = common::Error::New("not run");
    (void)(*thread)->Run([&]() -> common::Error {
      dhcp::Exchange exchange(*transport, transport->hardwareAddress(), p.settings, log);
      got = exchange.Run(*p.ctx, newXid());
      return {};
    });
    if (got) {
      lease = std::move(*got);
    } else if (p.ctx->Done()) {
      // The service stops: the exchange in progress was cut short.
      log.Info("dhcp ctx done");
      return;
    }
  }
  if (!lease) return;  // every attempt failed; a single exchange's failure is not logged
  // A lease that came in after its run ended (a stop, then perhaps a new
  // start) is not applied: the node's resolver file is the new run's now.
  if (!p.running()) {
    log.Info("dhcp aborted, container not running");
    return;
  }

  auto config = dhcp::NetworkConfigFromAck(lease->ack);
  if (!config) {
    log.Error("dhcp configuration failure", {{"err", config.error()}});
    return;
  }
  log.Debug("dhcp success", {{"netconf", config->String()}});
  bool routed = false;
  common::Error err = (*thread)->Run([&] { return applyNetworkConfig(p.ifname, *config, log, routed); });
  if (!err && routed) {
    const auto block = dhcp::ResolverBlock(*config);
    if (!block.empty() && p.resolverMu) err = AppendResolverBlock(p.resolverPath, *p.resolverMu, block, log);
  }
  if (err) log.Error("dhcp network config", {{"err", err}});
}

}  // namespace kavrin::links
