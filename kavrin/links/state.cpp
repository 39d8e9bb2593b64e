/*
 * Reads and switches a host veth end by name. Each call opens its own rtnetlink socket in the
 * calling thread's namespace, then uses hostEnd to check the name, look the link up and refuse any
 * link that is not a veth. Only then does it read or set the state, by the link's index.
 */
#include "kavrin/links/state.hpp"

#include "kavrin/links/names.hpp"
#include "kavrin/links/rtnl.hpp"

namespace kavrin::links {

namespace {

common::Result<LinkInfo> hostEnd(Rtnl& nl, const std::string& name) {
  if (auto err = CheckInterfaceName(name)) return err;
  auto link = nl.LinkByName(name);
  if (!link) return link.error();
  if (!link->isVeth()) return common::Errorf("link {} is not a veth link", name);
  return link;
}

}  // namespace

common::Result<bool> HostEndUp(const std::string& name) {
  auto nl = Rtnl::Open();
  if (!nl) return nl.error();
  auto link = hostEnd(*nl, name);
  if (!link) return link.error();
  return link->operUp();
}

common::Error SwitchHostEnd(const std::string& name, bool up) {
  auto nl = Rtnl::Open();
  if (!nl) return nl.error();
  auto link = hostEnd(*nl, name);
  if (!link) return link.error();
  return nl->SetLinkUp(link->index, up);
}

}  // namespace kavrin::links
