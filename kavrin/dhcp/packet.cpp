/*
 * Builds the IPv4 and UDP headers around an outgoing payload and checks them on incoming
 * datagrams, using the Internet checksum for both. WrapUdp fills a zeroed buffer and computes each
 * checksum while its own field is still zero. UnwrapUdp verifies by summing over the stored
 * checksum, which gives zero when it is intact. The returned payload is a view into the caller's
 * datagram, which must outlive it.
 */
#include "kavrin/dhcp/packet.hpp"

#include <algorithm>

namespace kavrin::dhcp {

namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kTtl = 64;
constexpr uint16_t kFragmentBits = 0x3FFF;  // more-fragments flag and offset

uint16_t get16(ByteView b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words to sum; an odd last byte counts as the high byte of a word padded
// with zero.
uint32_t addWords(ByteView data, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += get16(data, i);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  return sum;
}

// The sum of the UDP pseudo-header (RFC 768): addresses, protocol, length.
uint32_t pseudoHeader(const Ip4& src, const Ip4& dst, size_t udpLength) {
  uint32_t sum = addWords(src, 0);
  sum = addWords(dst, sum);
  // The protocol counts as a word of a zero byte and 17; carries in the 32-bit sum are folded
  // later by InternetChecksum.
  return sum + kProtoUdp + static_cast<uint32_t>(udpLength);
}

Unwrapped reject(std::string reason) { return Unwrapped{std::nullopt, std::move(reason)}; }

}  // namespace

uint16_t InternetChecksum(ByteView data, uint32_t sum) {
  sum = addWords(data, sum);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries were folded back in above, e.g. 0x1FFFE becomes 0xFFFF, whose complement 0 is what a
  // valid block including its checksum yields.
  return static_cast<uint16_t>(~sum);
}

Bytes WrapUdp(ByteView payload, const Ip4& src, uint16_t sport, const Ip4& dst, uint16_t dport) {
  const size_t udpLength = kUdpHeader + payload.size();
  Bytes b(kIpHeader + udpLength, 0);
  b[0] = 0x45;  // version 4, five 32-bit words
  put16(b, 2, static_cast<uint16_t>(kIpHeader + udpLength));
  b[8] = kTtl;
  b[9] = kProtoUdp;
  std::copy(src.begin(), src.end(), b.begin() + 12);
  std::copy(dst.begin(), dst.end(), b.begin() + 16);
  put16(b, 10, InternetChecksum(ByteView(b).first(kIpHeader)));
  put16(b, kIpHeader, sport);
  put16(b, kIpHeader + 2, dport);
  put16(b, kIpHeader + 4, static_cast<uint16_t>(udpLength));
  std::copy(payload.begin(), payload.end(), b.begin() + kIpHeader + kUdpHeader);
  uint16_t sum = InternetChecksum(ByteView(b).subspan(kIpHeader), pseudoHeader(src, dst, udpLength));
  if (sum == 0) sum = 0xFFFF;  // zero means "no checksum" in UDP
  put16(b, kIpHeader + 6, sum);
  return b;
}

Unwrapped UnwrapUdp(ByteView d, uint16_t dport, bool checksumComplete) {
  if (d.size() < kIpHeader) return reject("shorter than an IPv4 header");
  if ((d[0] >> 4) != 4) return reject("not IPv4");
  const size_t ihl = static_cast<size_t>(d[0] & 0x0F) * 4;
  if (ihl < kIpHeader || ihl > d.size()) return reject("bad IPv4 header length");
  const size_t total = get16(d, 2);
  if (total < ihl || total > d.size()) return reject("bad IPv4 total length");
  // Drops bytes past the total length, such as link padding, before any later check.
  d = d.first(total);
  if (d[9] != kProtoUdp) return reject("not UDP");
  // Only the don't-fragment bit may be set; any offset or the more-fragments flag rejects.
  if ((get16(d, 6) & kFragmentBits) != 0) return reject("a fragment");
  if (InternetChecksum(d.first(ihl)) != 0) return reject("bad IPv4 header checksum");
  if (total < ihl + kUdpHeader) return reject("shorter than a UDP header");
  auto udp = d.subspan(ihl);
  if (get16(udp, 2) != dport) return reject("another destination port");
  const size_t udpLength = get16(udp, 4);
  if (udpLength < kUdpHeader || udpLength > udp.size()) return reject("bad UDP length");
  udp = udp.first(udpLength);
  UdpPayload p;
  std::copy(d.begin() + 12, d.begin() + 16, p.src.begin());
  std::copy(d.begin() + 16, d.begin() + 20, p.dst.begin());
  // A stored UDP checksum of zero means the sender left none, so the test is skipped.
  if (checksumComplete && get16(udp, 6) != 0 &&
      InternetChecksum(udp, pseudoHeader(p.src, p.dst, udpLength)) != 0) {
    return reject("bad UDP checksum");
  }
  p.sport = get16(udp, 0);
  p.payload = udp.subspan(kUdpHeader);
  return Unwrapped{p, ""};
}

}  // namespace kavrin::dhcp
