// What a finished exchange means for the link: the network configuration
// taken from the server's ACK, and the resolver text it gives.
//
// The ACK, not the OFFER, is read: it is the server's commitment (RFC 2131
// section 3.1, step 5), and a server may answer the REQUEST with other
// values than it offered.
#pragma once

#include <string>
#include <vector>

#include "kavrin/dhcp/message.hpp"

namespace kavrin::dhcp {

struct Prefix4 {
  Ip4 address{};
  int length = 0;  // 0 to 32
  // "192.0.2.10/24".
  std::string String() const;
  friend bool operator==(const Prefix4&, const Prefix4&) = default;
};

struct NetworkConfig {
  std::vector<Prefix4> Addresses;  // the leased address with the mask's length
  std::vector<Ip4> Routers;        // option 3, preferred first
  std::vector<Ip4> NameServers;    // option 6, preferred first
  // Option 119 when it is present and well formed, else option 15; names
  // that are not plain host names are left out (see below).
  std::vector<std::string> SearchDomains;

  // "{addresses:[192.0.2.10/24] routers:[192.0.2.1] nameservers:[...] search:[...]}"
  std::string String() const;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// The configuration of an ACK. Fails when it has no address (yiaddr
// 0.0.0.0), no subnet mask, or a mask that is not a run of leading ones.
common::Result<NetworkConfig> NetworkConfigFromAck(const Message& ack);

// Whether `name` may go into the resolver file: 1 to 253 bytes of letters,
// digits, "-", "_" and ".", labels of 1 to 63 bytes, an optional final dot.
// The names come from the network: a blank, a line end or a "#" in one
// would add words or lines of the server's choosing to "resolv.conf".
bool PlainDomainName(const std::string& name);

// The block appended to the node's "resolv.conf": "# written by kavrin",
// an empty line, one "nameserver <address>" line per name server and one
// "search <d1> <d2> ..." line (resolvers take the last search line, and
// read only its words; a line per domain would be ignored). Empty when
// there are neither name servers nor search domains.
std::string ResolverBlock(const NetworkConfig& config);

}  // namespace kavrin::dhcp
