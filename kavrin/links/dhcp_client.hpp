// The DHCPv4 client task of a node link: up to `attempts` exchanges on the
// node end, then the lease applied to it inside the node's namespace and
// its name servers written to the node's "resolv.conf".
//
// Threads: the attempts and the application run on one thread switched
// into the node's namespace for the task's whole life, where the packet
// socket is made. The checks before each attempt and before a lease is
// applied (the service context, the run's running test) run on the
// caller's thread, which stays in the service's namespace: the running test
// asks the engine, and a tcp:// engine must not be dialled from inside a
// node.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/core/context.hpp"
#include "common/log/log.hpp"
#include "kavrin/dhcp/client.hpp"
#include "kavrin/dhcp/lease.hpp"
#include "kavrin/links/netns.hpp"

namespace kavrin::links {

struct DhcpClientParams {
  common::ContextPtr ctx;                  // the service context
  std::shared_ptr<const NetNamespace> ns;  // the node's namespace
  std::string ifname;                      // the node end
  int attempts = 20;                       // 0 or less counts as 1
  std::function<bool()> running;           // whether the run the client serves still goes on
  std::string resolverPath;                // the node's "resolv.conf"
  std::mutex* resolverMu = nullptr;        // the node's resolver lock
  common::log::Logger log;                 // the device logger
  dhcp::ExchangeSettings settings;
};

// The task's work, logged as the device logger says; "dhcp done" and the
// task count are the caller's.
void RunDhcpClient(const DhcpClientParams& p);

// Applies `config` to link `ifname` of the calling thread's namespace: its
// first address, and with a router the IPv4 default routes of the link
// replaced by one through the first router. A default route that the kernel
// refuses because another link of the node has one already (a second DHCP
// device) is logged WARN "dhcp default route" and the lease still counts.
// `routed` tells whether the router step was taken (only then does the
// resolver file change).
common::Error applyNetworkConfig(const std::string& ifname, const dhcp::NetworkConfig& config,
                                 const common::log::Logger& log, bool& routed);

}  // namespace kavrin::links
