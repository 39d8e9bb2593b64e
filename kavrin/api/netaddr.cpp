/*
 * Parses, formats and converts to and from JSON the IP addresses, CIDR networks and hardware
 * addresses used in API bodies. parseAddr reads bare address text for both IP::Parse and
 * IPNet::Parse. IP::Parse stores IPv4 as 16 bytes with the mapped prefix, while IPNet::Parse keeps
 * the 4- or 16-byte form and builds a mask of the same length. networkAndMask brings an address
 * and a mask to one length before masking, containment tests or printing, and onesCount turns a
 * mask back into a prefix length. Each UnmarshalJSON reads one JSON string through jsonText and
 * then hands it to its type's parser.
 */
#include "kavrin/api/netaddr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text/hex.hpp"

namespace kavrin {

namespace {

// Ten zero bytes and then 0xff 0xff come before the four IPv4 bytes in an IPv4-mapped IPv6
// address.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parses a bare address; is4 tells the dotted-quad form from the IPv6 one
// (also when the IPv6 text embeds an IPv4 address).
bool parseAddr(std::string_view text, std::vector<uint8_t>& out, bool& is4) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  uint8_t buf[16];
  // IPv4 is tried first; buf has room for either form.
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    out.assign(buf, buf + 4);
    is4 = true;
    return true;
  }
  // inet_pton refuses zones ("fe80::1%eth0"), as wanted here.
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    out.assign(buf, buf + 16);
    is4 = false;
    return true;
  }
  return false;
}

std::string dottedQuad(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case groups without leading zeros, the longest run of two
// or more zero groups (the first of equal runs) written as "::".
std::string ipv6Text(const uint8_t* b) {
  // For example, 2001:db8:0:0:1:0:0:1 has two zero runs of length 2, and the first is kept, giving
  // "2001:db8::1:0:0:1".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is printed as "0", not as "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The run's other groups are skipped, and the next group sees ':' at the end of out, so no
      // third colon is added; a run at the end leaves out ending in "::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// A mask of `ones` leading one bits in `bytes` bytes.
std::vector<uint8_t> prefixMask(int ones, size_t bytes) {
  // For example, 20 ones in 4 bytes give ff ff f0 00.
  std::vector<uint8_t> m(bytes, 0);
  for (size_t i = 0; i < bytes && ones > 0; ++i, ones -= 8) {
    m[i] = ones >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - ones));
  }
  return m;
}

// The address and mask brought to one length: IPv4 addresses held in 16
// bytes use the last 4 bytes of a 16-byte mask. False when they do not fit.
bool networkAndMask(const IP& ip, const std::vector<uint8_t>& mask, std::vector<uint8_t>& addr,
                    std::vector<uint8_t>& m) {
  // To4 prefers the 4-byte form, so a mapped IPv4 address is masked with 4 bytes.
  addr = ip.To4();
  if (addr.empty()) {
    addr = ip.Bytes();
    if (addr.size() != 16) return false;
  }
  m = mask;
  if (m.size() == 4) {
    if (addr.size() != 4) return false;
  } else if (m.size() == 16) {
    // A 16-byte mask on an IPv4 address keeps only its last four bytes.
    if (addr.size() == 4) m.erase(m.begin(), m.begin() + 12);
  } else {
    return false;
  }
  return true;
}

// The prefix length of a mask of contiguous leading ones, else -1.
int onesCount(const std::vector<uint8_t>& m) {
  int n = 0;
  size_t i = 0;
  // ff ff f0 00 counts 16 and then 4, giving 20; ff 00 ff 00 has a set bit after a zero and gives
  // -1.
  for (; i < m.size() && m[i] == 0xff; ++i) n += 8;
  if (i < m.size()) {
    uint8_t b = m[i];
    while (b & 0x80) {
      ++n;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return -1;
    for (++i; i < m.size(); ++i) {
      if (m[i] != 0) return -1;
    }
  }
  return n;
}

// Reads one JSON value that must be a text.
common::Result<std::string> jsonText(std::string_view data, std::string_view type) {
  // Fails when the data is not JSON or is not a string; type names the target in the type error.
  auto v = common::json::Parse(data);
  if (!v) return v.error();
  if (!v->is_string()) return common::json::TypeError(*v, {}, type);
  return std::string(v->get_string());
}

// Two hex digits at s[0..1]; when more text follows, it must go on with sep.
bool hexPair(std::string_view s, char sep, uint8_t& out) {
  if (s.size() < 2) return false;
  // A following character other than sep rejects the text, so mixed separators fail.
  if (s.size() > 2 && s[2] != sep) return false;
  int hi = common::text::HexValue(s[0]), lo = common::text::HexValue(s[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

}  // namespace

// ---- IP -------------------------------------------------------------------

common::Result<IP> IP::Parse(std::string_view text) {
  // IPv4 is widened to the mapped 16-byte form, and To4 undoes that.
  std::vector<uint8_t> b;
  bool is4 = false;
  if (!parseAddr(text, b, is4)) return common::Errorf("invalid IP address: {}", text);
  if (is4) {
    std::vector<uint8_t> v6(kV4InV6Prefix, kV4InV6Prefix + 12);
    v6.insert(v6.end(), b.begin(), b.end());
    b = std::move(v6);
  }
  return IP(std::move(b));
}

std::vector<uint8_t> IP::To4() const {
  if (bytes_.size() == 4) return bytes_;
  if (bytes_.size() == 16 && std::equal(kV4InV6Prefix, kV4InV6Prefix + 12, bytes_.begin())) {
    return std::vector<uint8_t>(bytes_.begin() + 12, bytes_.end());
  }
  return {};
}

std::string IP::String() const {
  // Lengths other than 4 and 16 print as "?" followed by hex.
  if (bytes_.empty()) return "<nil>";
  if (auto v4 = To4(); !v4.empty()) return dottedQuad(v4.data());
  if (bytes_.size() == 16) return ipv6Text(bytes_.data());
  std::string out = "?";
  for (uint8_t b : bytes_) out += fmt::format("{:02x}", b);
  return out;
}

// An empty IP writes as empty text, and UnmarshalText turns empty text back into an empty IP.
std::string IP::MarshalText() const { return bytes_.empty() ? std::string() : String(); }

common::Error IP::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    bytes_.clear();
    return {};
  }
  auto r = Parse(text);
  if (!r) return r.error();
  *this = std::move(*r);
  return {};
}

std::string IP::MarshalJSON() const { return common::json::Quote(MarshalText()); }

common::Error IP::UnmarshalJSON(std::string_view data) {
  auto s = jsonText(data, "net.IP");
  if (!s) return s.error();
  return UnmarshalText(*s);
}

// ---- IPNet ----------------------------------------------------------------

common::Result<IPNet> IPNet::Parse(std::string_view text) {
  auto fail = [&] { return common::Errorf("invalid CIDR address: {}", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  std::vector<uint8_t> addr;
  bool is4 = false;
  if (!parseAddr(text.substr(0, slash), addr, is4)) return fail();
  std::string_view len = text.substr(slash + 1);
  if (len.empty()) return fail();
  int ones = 0;  // leading zeros are allowed: "/024" is 24
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    // Capping at 1000 keeps a long string of digits from overflowing; any value over 32 or 128
    // fails below anyway.
    ones = std::min(ones * 10 + (c - '0'), 1000);
  }
  if (ones > static_cast<int>(addr.size() * 8)) return fail();
  std::vector<uint8_t> mask = prefixMask(ones, addr.size());
  return IPNet(IP(std::move(addr)), std::move(mask));
}

// Returns -1 when the address and mask cannot be brought to one length or when the mask is not
// contiguous.
int IPNet::PrefixLength() const {
  std::vector<uint8_t> addr, m;
  if (!networkAndMask(ip_, mask_, addr, m)) return -1;
  return onesCount(m);
}

// An IPv4 network comes back with a 4-byte address and mask; if the lengths do not fit, the
// network is returned unchanged.
IPNet IPNet::Masked() const {
  std::vector<uint8_t> addr, m;
  if (!networkAndMask(ip_, mask_, addr, m)) return *this;
  for (size_t i = 0; i < addr.size(); ++i) addr[i] &= m[i];
  return IPNet(IP(std::move(addr)), std::move(m));
}

// The given IP is compared in its 4-byte form where it has one, so a mapped IPv4 address can match
// an IPv4 network, while an IPv6 address never can.
bool IPNet::Contains(const IP& ip) const {
  std::vector<uint8_t> nn, m;
  if (!networkAndMask(ip_, mask_, nn, m)) return false;
  std::vector<uint8_t> b = ip.To4();
  if (b.empty()) b = ip.Bytes();
  if (b.size() != nn.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if ((nn[i] & m[i]) != (b[i] & m[i])) return false;
  }
  return true;
}

std::string IPNet::String() const {
  std::vector<uint8_t> addr, m;
  if (!networkAndMask(ip_, mask_, addr, m)) return "<nil>";
  std::string a = IP(addr).String();
  int ones = onesCount(m);
  if (ones < 0) {
    std::string hex;
    for (uint8_t b : m) hex += fmt::format("{:02x}", b);
    return a + "/" + hex;
  }
  return fmt::format("{}/{}", a, ones);
}

std::string IPNet::MarshalJSON() const { return common::json::Quote(String()); }

common::Error IPNet::UnmarshalJSON(std::string_view data) {
  auto s = jsonText(data, "api.IPNet");
  if (!s) return s.error();
  auto r = Parse(*s);
  if (!r) return r.error();
  *this = std::move(*r);
  return {};
}

// ---- MACAddress -----------------------------------------------------------

common::Result<MACAddress> MACAddress::Parse(std::string_view s) {
  // Empty text gets a message without the address.
  auto fail = [&] {
    if (s.empty()) return common::Error::New("invalid MAC address");
    return common::Errorf("address {}: invalid MAC address", s);
  };
  // The shortest accepted form, "xxxx.xxxx.xxxx", has 14 characters, and this check also makes
  // s[2] and s[4] safe to read.
  if (s.size() < 14) return fail();
  std::vector<uint8_t> hw;
  if (s[2] == ':' || s[2] == '-') {
    // n pairs and n-1 separators make 3n-1 characters, so 17 characters give 6 bytes.
    if ((s.size() + 1) % 3 != 0) return fail();
    size_t n = (s.size() + 1) / 3;
    // Only 6, 8 or 20 bytes are accepted.
    if (n != 6 && n != 8 && n != 20) return fail();
    hw.resize(n);
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!hexPair(s.substr(x), s[2], hw[i])) return fail();
    }
  } else if (s[4] == '.') {
    // k groups of four hex digits and k-1 dots make 5k-1 characters and 2k bytes, so 14 characters
    // give 6 bytes.
    if ((s.size() + 1) % 5 != 0) return fail();
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return fail();
    hw.resize(n);
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      // The first pair of each group is cut to two characters, so no separator is checked; the
      // second pair must be followed by the dot at s[4].
      if (!hexPair(s.substr(x, 2), 0, hw[i])) return fail();
      if (!hexPair(s.substr(x + 2), s[4], hw[i + 1])) return fail();
    }
  } else {
    return fail();
  }
  return MACAddress(std::move(hw));
}

// Always lower-case hex joined by ':', whatever form was parsed.
std::string MACAddress::String() const {
  std::string out;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", bytes_[i]);
  }
  return out;
}

std::string MACAddress::MarshalJSON() const { return common::json::Quote(String()); }

common::Error MACAddress::UnmarshalJSON(std::string_view data) {
  auto s = jsonText(data, "api.MACAddress");
  if (!s) return s.error();
  auto r = Parse(*s);
  if (!r) return r.error();
  *this = std::move(*r);
  return {};
}

}  // namespace kavrin
