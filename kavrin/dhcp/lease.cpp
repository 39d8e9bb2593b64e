/*
 * Turns a decoded ACK into a NetworkConfig, and that config into resolver text.
 * NetworkConfigFromAck refuses a missing yiaddr or a bad mask. It picks search domains from option
 * 119, else option 15, and keeps only names that PlainDomainName accepts; ResolverBlock then
 * writes them out.
 */
#include "kavrin/dhcp/lease.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kavrin/dhcp/packet.hpp"

namespace kavrin::dhcp {

namespace {

// The prefix length of a mask of leading ones, or -1.
int maskLength(const Ip4& mask) {
  // Worked: ffffff00 inverts to 000000ff, and adding one gives 00000100; the AND is zero, so the
  // loop counts 24. ff00ff00 inverts to 00ff00ff, plus one gives 00ff0100, and the AND is
  // non-zero, so the result is -1.
  const uint32_t m = (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) | (uint32_t{mask[2]} << 8) | mask[3];
  const uint32_t inverted = ~m;
  if ((inverted & (inverted + 1)) != 0) return -1;  // the ones are not one leading run
  int n = 0;
  for (uint32_t b = m; b & 0x80000000u; b <<= 1) ++n;
  return n;
}

std::vector<std::string> texts(const std::vector<Ip4>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(Ip4Text(ip));
  return out;
}

}  // namespace

std::string Prefix4::String() const { return fmt::format("{}/{}", Ip4Text(address), length); }

std::string NetworkConfig::String() const {
  std::vector<std::string> addrs;
  for (const auto& a : Addresses) addrs.push_back(a.String());
  return fmt::format("{{addresses:[{}] routers:[{}] nameservers:[{}] search:[{}]}}", fmt::join(addrs, " "),
                     fmt::join(texts(Routers), " "), fmt::join(texts(NameServers), " "),
                     fmt::join(SearchDomains, " "));
}

bool PlainDomainName(const std::string& name) {
  // 253 + 1 lets a 253-byte name keep one final dot. Once that dot is removed the 253 limit
  // applies, and a lone "." becomes empty.
  if (name.empty() || name.size() > 253 + 1) return false;
  std::string_view s = name;
  if (s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok || ++label > 63) return false;
  }
  // A last label of zero means a second final dot: "a.." loses one dot and then ends on an empty
  // label.
  return label > 0;
}

common::Result<NetworkConfig> NetworkConfigFromAck(const Message& ack) {
  if (ack.yiaddr == kUnspecified) return common::Error::New("lease without address");
  auto mask = DecodeAddress(ack.Option(kOptionSubnetMask));
  if (!mask) return common::Error::New("lease without subnet mask");
  const int length = maskLength(*mask);
  if (length < 0) return common::Errorf("lease with invalid subnet mask {}", Ip4Text(*mask));

  NetworkConfig c;
  c.Addresses.push_back(Prefix4{ack.yiaddr, length});
  c.Routers = DecodeAddressList(ack.Option(kOptionRouter));
  c.NameServers = DecodeAddressList(ack.Option(kOptionDomainNameServer));

  std::vector<std::string> search;
  if (ack.Has(kOptionDomainSearch)) {
    if (auto names = DecodeDomainSearch(ack.Option(kOptionDomainSearch))) search = std::move(*names);
  }
  // Option 15 is used only when option 119 is absent, malformed or holds no names; names dropped
  // later by PlainDomainName do not bring it back.
  if (search.empty()) {
    auto domain = DecodeText(ack.Option(kOptionDomainName));
    if (!domain.empty()) search.push_back(domain);
  }
  for (auto& d : search) {
    if (PlainDomainName(d)) c.SearchDomains.push_back(std::move(d));
  }
  return c;
}

std::string ResolverBlock(const NetworkConfig& config) {
  std::string servers;
  for (const auto& ns : config.NameServers) servers += fmt::format("nameserver {}\n", Ip4Text(ns));
  std::string search;
  if (!config.SearchDomains.empty()) search = fmt::format("search {}\n", fmt::join(config.SearchDomains, " "));
  if (servers.empty() && search.empty()) return "";
  return "# written by kavrin\n\n" + servers + search;
}

}  // namespace kavrin::dhcp
