// The DHCPv4 message (RFC 2131 section 2, figure 1), as it travels inside a
// UDP datagram from client port 68 to server port 67 and back.
//
// Layout (multi-byte fields in network byte order):
//   0 op (1 request, 2 reply)   1 htype (1 Ethernet)   2 hlen (6)   3 hops
//   4 xid (u32)                 8 secs (u16)           10 flags (u16, 0x8000 broadcast)
//   12 ciaddr  16 yiaddr  20 siaddr  24 giaddr (4 bytes each)
//   28 chaddr (16 bytes, the hardware address in the first hlen)
//   44 sname (64 bytes)  108 file (128 bytes)
//   236 magic cookie 99.130.83.99, then the option area (options.hpp)
//
// A message shorter than 240 bytes, or without the cookie, is refused.
// Options overloaded into sname and file (option 52) are not read. Messages
// this client sends are padded to 300 bytes, the BOOTP size that some relays
// and servers still expect (RFC 1542 section 3.4).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kavrin/dhcp/options.hpp"

namespace kavrin::dhcp {

using HardwareAddress = std::array<uint8_t, 6>;

inline constexpr uint8_t kOpRequest = 1;  // BOOTREQUEST
inline constexpr uint8_t kOpReply = 2;    // BOOTREPLY
inline constexpr uint8_t kHtypeEthernet = 1;
// Asks the server to broadcast its answers: the client has no address yet on
// which a unicast reply would be accepted (RFC 2131 section 4.1).
inline constexpr uint16_t kFlagBroadcast = 0x8000;
inline constexpr size_t kFixedSize = 236;     // up to the magic cookie
inline constexpr size_t kMinimumSize = 240;   // fixed part and cookie
inline constexpr size_t kPaddedSize = 300;    // what this client sends at least

struct Message {
  uint8_t op = kOpRequest;
  uint8_t htype = kHtypeEthernet;
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  Ip4 ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  std::array<uint8_t, 16> chaddr{};
  Options options;

  // Option 53, when present and one byte long.
  std::optional<MessageType> Type() const;
  // The data of an option, empty when absent.
  ByteView Option(uint8_t code) const;
  bool Has(uint8_t code) const { return options.count(code) != 0; }
};

// The wire form, options in ascending code order, then the end option, then
// padding up to kPaddedSize.
Bytes Encode(const Message& m);
// Reads a message; "dhcp message: ..." with the reason on failure.
common::Result<Message> Decode(ByteView wire);

// The option codes both DISCOVER and REQUEST ask for: subnet mask, router,
// domain name, name servers.
inline const Bytes kRequestedOptions = {kOptionSubnetMask, kOptionRouter, kOptionDomainName,
                                        kOptionDomainNameServer};

// DHCPDISCOVER of the client `mac`, broadcast flag set.
Message MakeDiscover(uint32_t xid, const HardwareAddress& mac, const Bytes& requested = kRequestedOptions);
// DHCPREQUEST in the SELECTING state (RFC 2131 4.3.2): the offered address
// (50) from the chosen server (54), ciaddr zero, broadcast flag set.
Message MakeRequest(uint32_t xid, const HardwareAddress& mac, const Message& offer,
                    const Bytes& requested = kRequestedOptions);

// Why a reply cannot belong to this client's exchange, or none when it can:
// not a BOOTREPLY, another hardware type or length, another transaction id,
// another hardware address, or no message type. Every rejection has its own
// reason, for the debug log.
std::optional<std::string> VerifyReplyHeader(const Message& m, uint32_t xid, const HardwareAddress& mac);

}  // namespace kavrin::dhcp
