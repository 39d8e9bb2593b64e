/*
 * Converts a Message to and from the layout in message.hpp and builds the client's requests.
 * Encode writes the fixed 236 bytes big-endian, then the cookie and options. Decode checks the
 * size and the cookie before reading the same offsets, and it parses options from byte 240.
 * MakeDiscover and MakeRequest share makeBase, and VerifyReplyHeader checks a decoded reply
 * against the client's xid and MAC.
 */
#include "kavrin/dhcp/message.hpp"

#include <algorithm>
#include <cstring>

namespace kavrin::dhcp {

namespace {

constexpr std::array<uint8_t, 4> kMagicCookie = {99, 130, 83, 99};

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(ByteView b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t get32(ByteView b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
Ip4 get4(ByteView b, size_t at) { return Ip4{b[at], b[at + 1], b[at + 2], b[at + 3]}; }

Message makeBase(uint32_t xid, const HardwareAddress& mac, MessageType type, const Bytes& requested) {
  Message m;
  m.op = kOpRequest;
  m.xid = xid;
  m.flags = kFlagBroadcast;
  // Only the first six chaddr bytes get the MAC; the other ten stay zero.
  std::copy(mac.begin(), mac.end(), m.chaddr.begin());
  m.options[kOptionMessageType] = {static_cast<uint8_t>(type)};
  m.options[kOptionParameterRequestList] = requested;
  return m;
}

}  // namespace

std::optional<MessageType> Message::Type() const {
  auto b = DecodeByte(Option(kOptionMessageType));
  if (!b) return std::nullopt;
  return static_cast<MessageType>(*b);
}

ByteView Message::Option(uint8_t code) const {
  auto it = options.find(code);
  if (it == options.end()) return {};
  return it->second;
}

Bytes Encode(const Message& m) {
  Bytes b(kFixedSize, 0);
  b[0] = m.op;
  b[1] = m.htype;
  b[2] = m.hlen;
  b[3] = m.hops;
  put32(b, 4, m.xid);
  put16(b, 8, m.secs);
  put16(b, 10, m.flags);
  std::copy(m.ciaddr.begin(), m.ciaddr.end(), b.begin() + 12);
  std::copy(m.yiaddr.begin(), m.yiaddr.end(), b.begin() + 16);
  std::copy(m.siaddr.begin(), m.siaddr.end(), b.begin() + 20);
  std::copy(m.giaddr.begin(), m.giaddr.end(), b.begin() + 24);
  std::copy(m.chaddr.begin(), m.chaddr.end(), b.begin() + 28);
  Bytes area(kMagicCookie.begin(), kMagicCookie.end());
  // Options go out in m.options' iteration order, followed by one end byte. For a DISCOVER, 4 + 3
  // + 6 + 1 = 14 area bytes give max(300, 250) = 300, and the rest is filled with kOptionPad.
  for (const auto& [code, data] : m.options) AppendOption(area, code, data);
  area.push_back(kOptionEnd);
  b.resize(std::max(kPaddedSize, kFixedSize + area.size()), kOptionPad);
  std::copy(area.begin(), area.end(), b.begin() + kFixedSize);
  return b;
}

common::Result<Message> Decode(ByteView wire) {
  // The size check must come first, so that reading the cookie at bytes 236 to 239 stays inside
  // `wire`.
  if (wire.size() < kMinimumSize) return common::Errorf("dhcp message: {} bytes, fewer than 240", wire.size());
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), wire.begin() + kFixedSize)) {
    return common::Error::New("dhcp message: no magic cookie");
  }
  Message m;
  m.op = wire[0];
  m.htype = wire[1];
  m.hlen = wire[2];
  m.hops = wire[3];
  m.xid = get32(wire, 4);
  m.secs = get16(wire, 8);
  m.flags = get16(wire, 10);
  m.ciaddr = get4(wire, 12);
  m.yiaddr = get4(wire, 16);
  m.siaddr = get4(wire, 20);
  m.giaddr = get4(wire, 24);
  // All 16 chaddr bytes are kept, though VerifyReplyHeader compares only six. sname and file,
  // bytes 44 to 235, are skipped.
  std::copy(wire.begin() + 28, wire.begin() + 44, m.chaddr.begin());
  auto options = ParseOptions(wire.subspan(kMinimumSize));
  if (!options) return common::Wrapf(options.error(), "dhcp message: {}", options.error().Message());
  m.options = std::move(*options);
  return m;
}

Message MakeDiscover(uint32_t xid, const HardwareAddress& mac, const Bytes& requested) {
  return makeBase(xid, mac, MessageType::Discover, requested);
}

Message MakeRequest(uint32_t xid, const HardwareAddress& mac, const Message& offer, const Bytes& requested) {
  Message m = makeBase(xid, mac, MessageType::Request, requested);
  // The requested address is the offer's yiaddr, and option 54 is taken from the offer as it
  // stands.
  m.options[kOptionRequestedAddress] = Bytes(offer.yiaddr.begin(), offer.yiaddr.end());
  auto server = offer.Option(kOptionServerIdentifier);
  m.options[kOptionServerIdentifier] = Bytes(server.begin(), server.end());
  return m;
}

std::optional<std::string> VerifyReplyHeader(const Message& m, uint32_t xid, const HardwareAddress& mac) {
  if (m.op != kOpReply) return "not a reply (op " + std::to_string(m.op) + ")";
  // The checks run in order and return the first failure, so a reply wrong in several ways reports
  // only the earliest. hlen must equal the MAC's six bytes.
  if (m.htype != kHtypeEthernet || m.hlen != mac.size()) {
    return "hardware type " + std::to_string(m.htype) + " length " + std::to_string(m.hlen);
  }
  if (m.xid != xid) return "transaction id of another exchange";
  if (!std::equal(mac.begin(), mac.end(), m.chaddr.begin())) return "hardware address of another client";
  if (!m.Type()) return "no message type";
  return std::nullopt;
}

}  // namespace kavrin::dhcp
