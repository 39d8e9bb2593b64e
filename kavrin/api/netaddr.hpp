// Address value types of the node records, with the text forms clients send
// and read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace kavrin {

// An IP address of 0, 4 or 16 bytes; IPv4 addresses that were parsed are held
// in 16 bytes (::ffff:a.b.c.d) and still print as a dotted quad.
class IP {
 public:
  IP() = default;  // the empty address
  explicit IP(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // "invalid IP address: <text>" on failure.
  static common::Result<IP> Parse(std::string_view text);

  bool Empty() const { return bytes_.empty(); }
  // The 4-byte form of an IPv4 address (also one held in 16 bytes), else empty.
  std::vector<uint8_t> To4() const;
  bool Is4() const { return !To4().empty(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  // Dotted quad for IPv4, RFC 5952 compressed form for IPv6, "<nil>" when empty.
  std::string String() const;
  // As String, but the empty address is the empty text.
  std::string MarshalText() const;
  // The empty text gives the empty address.
  common::Error UnmarshalText(std::string_view text);
  std::string MarshalJSON() const;
  common::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

// An address with its prefix. The address keeps its host bits:
// "192.168.1.10/24" stays "192.168.1.10/24", it does not become the network.
class IPNet {
 public:
  IPNet() = default;
  // `mask` has the length of `ip` (4 or 16 bytes).
  IPNet(IP ip, std::vector<uint8_t> mask) : ip_(std::move(ip)), mask_(std::move(mask)) {}

  // CIDR text: an address, "/" and a decimal prefix length within the
  // family's bits; "invalid CIDR address: <text>" on failure.
  static common::Result<IPNet> Parse(std::string_view text);

  const IP& Addr() const { return ip_; }
  const std::vector<uint8_t>& Mask() const { return mask_; }
  // The number of leading one bits of a canonical mask, or -1.
  int PrefixLength() const;

  // The network: the address with its host bits cleared, same mask.
  IPNet Masked() const;
  // The name of the address family of this value, as address printers use
  // it ("ip+net"), not the network address: that is Masked().
  std::string Network() const { return "ip+net"; }
  bool Contains(const IP& ip) const;
  // "<address>/<length>", IPv4 as a dotted quad with a length of at most 32.
  std::string String() const;
  std::string MarshalJSON() const;
  common::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const IPNet&, const IPNet&) = default;

 private:
  IP ip_;
  std::vector<uint8_t> mask_;
};

// A hardware address of 6, 8 or 20 bytes as read.
class MACAddress {
 public:
  MACAddress() = default;
  explicit MACAddress(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Pairs of hex digits separated by ":" or "-", or groups of four separated
  // by "."; "address <text>: invalid MAC address" on failure.
  static common::Result<MACAddress> Parse(std::string_view text);

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  bool Empty() const { return bytes_.empty(); }
  // "00:1a:2b:3c:4d:5e"; the empty text when there are no bytes.
  std::string String() const;
  std::string MarshalJSON() const;
  common::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const MACAddress&, const MACAddress&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace kavrin
