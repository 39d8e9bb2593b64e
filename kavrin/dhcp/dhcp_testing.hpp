// Test support of the DHCP tests: hex fixtures and the server kServer's
// replies as the client receives them.
#pragma once

#include <string>
#include <string_view>

#include "kavrin/dhcp/lease.hpp"
#include "kavrin/dhcp/message.hpp"
#include "kavrin/dhcp/packet.hpp"

namespace kavrin::dhcp::testing {

// Bytes of a hex text; blanks and quotes between the digits are skipped.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string HexText(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

inline constexpr HardwareAddress kClientMac = {0x02, 0, 0, 0, 0, 0x01};
inline constexpr Ip4 kServer = {192, 0, 2, 1};

// A reply of the server kServer to `request`, of `type`, offering `yiaddr`
// with the given options (server identifier added).
inline Message Reply(const Message& request, MessageType type, Ip4 yiaddr, Options options = {}) {
  Message m;
  m.op = kOpReply;
  m.xid = request.xid;
  m.flags = request.flags;
  m.chaddr = request.chaddr;
  m.yiaddr = yiaddr;
  m.options = std::move(options);
  m.options[kOptionMessageType] = {static_cast<uint8_t>(type)};
  if (!m.options.count(kOptionServerIdentifier)) m.options[kOptionServerIdentifier] = Bytes(kServer.begin(), kServer.end());
  return m;
}

// The datagram that carries `m` from the server to the client broadcast.
inline Bytes FromServer(const Message& m, Ip4 server = kServer) {
  return WrapUdp(Encode(m), server, kServerPort, kBroadcast, kClientPort);
}

}  // namespace kavrin::dhcp::testing
