// The rtnetlink requests of node links, over libnl-route.
//
// Each request is one message sent with NLM_F_ACK; the kernel answers with
// the objects asked for (a link, a dump of routes) and then an
// acknowledgement, or with an error. An error carries the kernel's errno and,
// since the socket asks for extended acknowledgements (NETLINK_EXT_ACK), often
// a message of its own ("Nexthop has invalid gateway"). The errno is
// reported in the words of strerror ("file exists", "no such device") with
// the kernel's message after it in parentheses; libnl's own error numbers
// lose that detail, so its acknowledgement handling is not used.
//
// A socket works in the network namespace of the thread that opened it, for
// its whole life, whichever thread uses it later. One socket serves one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "kavrin/api/netaddr.hpp"

struct nl_sock;
struct rtnl_route;

namespace kavrin::links {

// What the service reads of a link.
struct LinkInfo {
  int index = 0;
  std::string name;
  std::string kind;       // IFLA_INFO_KIND: "veth", "bridge"; empty for a plain device
  unsigned flags = 0;     // IFF_* (IFF_UP: administratively up)
  uint8_t operState = 0;  // IF_OPER_* (RFC 2863)
  int peerIndex = 0;      // IFLA_LINK: for a veth end, the index of its peer in the peer's namespace

  bool adminUp() const;
  bool operUp() const;
  bool isVeth() const { return kind == "veth"; }
};

// One IPv4 route of a link, as listed.
struct Route {
  std::string destination;  // "0.0.0.0/0", "192.0.2.0/24"
  int index = 0;            // the output link
  std::string text;         // destination, gateway, link and table, for logs
  std::shared_ptr<rtnl_route> object;
};

class Rtnl {
 public:
  // A socket in the calling thread's network namespace.
  static common::Result<Rtnl> Open();

  // The answers the kernel would give, for the fuzz target of the answer
  // handling: called once for each read a request makes, with the request's
  // sequence number, it gives the bytes of that read; none ends the read
  // with an error (where the kernel would block). A read whose first byte
  // is 1 comes from another process's port, with the rest as its bytes.
  using AnswerSource = std::function<std::optional<std::string>(uint32_t seq)>;
  // A socket that sends nothing and reads only what `answers` gives; every
  // other step of a request is the real one.
  static common::Result<Rtnl> Scripted(AnswerSource answers);

  Rtnl(Rtnl&&) noexcept = default;
  Rtnl& operator=(Rtnl&&) noexcept = default;
  ~Rtnl();

  common::Result<LinkInfo> LinkByName(const std::string& name);
  common::Result<LinkInfo> LinkByIndex(int index);

  // Creates the veth pair `hostName` (here, MAC chosen by the system) and
  // `peerName` (MAC `peerMac` unless empty) with the peer placed in the
  // namespace of descriptor `peerNsFd`; create, exclusive, acknowledge.
  common::Error AddVethPair(const std::string& hostName, const std::string& peerName, const MACAddress& peerMac,
                            int peerNsFd);
  common::Error DeleteLink(int index);
  common::Error SetLinkUp(int index, bool up);
  // Adds `address` with its prefix length to the link, without lifetime.
  common::Error AddAddress(int index, const IPNet& address);
  // Adds a route through `gateway` out of link `index`, to `destination`
  // (none: the default route of the gateway's family).
  common::Error AddRoute(int index, const std::optional<IPNet>& destination, const IP& gateway);
  // The IPv4 routes of the main table whose output link is `index`; with
  // `index` 0, those of every link.
  common::Result<std::vector<Route>> Routes4(int index);
  common::Error DeleteRoute(const Route& route);

 private:
  Rtnl() = default;
  struct SockFree {
    void operator()(nl_sock* s) const;
  };
  std::unique_ptr<nl_sock, SockFree> sock_;
  std::shared_ptr<AnswerSource> answers_;  // Scripted only
};

// "<address>/<length>" of an address of the routes and links above.
std::string AddressText(const IPNet& n);

}  // namespace kavrin::links
