// The IPv4 and UDP headers around a DHCP message. The client talks on a
// packet socket before its link has an address, so it writes and checks
// these headers itself.
//
// Sent: IPv4 header of 20 bytes (version 4, header length 5, TTL 64,
// protocol 17, no fragmentation, header checksum), UDP header of 8 bytes
// (ports, length, checksum over the pseudo-header of RFC 768), the message.
//
// Received datagrams are checked in one place, in this order, each failure
// with its own reason: long enough for an IPv4 header; version 4; a header
// length of at least 20 bytes inside the datagram; a total length inside
// what arrived (bytes after it are dropped); protocol UDP; not a fragment;
// a valid header checksum; a UDP header inside the total length; the
// destination port; a UDP length inside the datagram; a valid UDP checksum
// when one is present and the kernel says the checksum is complete (a
// packet from a local sender with checksum offload still carries a partial
// one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavrin/dhcp/options.hpp"

namespace kavrin::dhcp {

inline constexpr uint16_t kClientPort = 68;
inline constexpr uint16_t kServerPort = 67;
inline constexpr Ip4 kBroadcast = {255, 255, 255, 255};
inline constexpr Ip4 kUnspecified = {0, 0, 0, 0};

// The IPv4 datagram carrying `payload` in UDP from src:sport to dst:dport.
Bytes WrapUdp(ByteView payload, const Ip4& src, uint16_t sport, const Ip4& dst, uint16_t dport);

// What a checked datagram carries.
struct UdpPayload {
  Ip4 src{};
  Ip4 dst{};
  uint16_t sport = 0;
  ByteView payload;  // a view into the datagram
};

// The UDP payload of `datagram` sent to port `dport`, or the reason it is
// not one. `checksumComplete` false skips the UDP checksum test.
struct Unwrapped {
  std::optional<UdpPayload> value;
  std::string reason;  // set when value is empty
};
Unwrapped UnwrapUdp(ByteView datagram, uint16_t dport, bool checksumComplete = true);

// The Internet checksum (RFC 1071) of `data`, continuing from `sum`.
uint16_t InternetChecksum(ByteView data, uint32_t sum = 0);

}  // namespace kavrin::dhcp
