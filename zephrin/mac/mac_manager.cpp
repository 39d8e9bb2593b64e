/*
 * Derives each node's client MAC address from its id and keeps a mutex-guarded map from node id to
 * its MAC list. nextCodePoint walks the id one UTF-8 code point at a time, and
 * generateClientMACAddress folds those code points into a 16-bit hash that fills the address's
 * second and third bytes. MACManager takes the lock around every map access and lets no reference
 * out of the lock. getMACAddressesByNodeData builds on the locked lookup and turns a miss into a
 * NotFound error.
 */
#include "zephrin/mac/mac_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>

#include "common/json/writer.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::mac {

namespace {

// Decodes one code point at s[i] the way a UTF-8 decoder that rejects
// overlong forms, surrogates and values above U+10FFFF does; an invalid
// sequence yields U+FFFD and advances by one byte.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  // The caller must keep i below s.size(), because b(i) is read unchecked; cont checks its own
  // index against the size.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const uint8_t c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(i + 1)) {
    char32_t r = ((c0 & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return r;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // An E0 lead with a second byte below A0 would be an overlong form, and an ED lead with a
    // second byte above 9F would be a surrogate.
    const uint8_t lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2)) {
      char32_t r = ((c0 & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
      i += 3;
      return r;
    }
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // An F0 lead with a second byte below 90 would be overlong, and an F4 lead above 8F would
    // exceed U+10FFFF; C0, C1 and F5 to FF fall through to U+FFFD.
    const uint8_t lo = c0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) {
      char32_t r = ((c0 & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                   (b(i + 3) & 0x3Fu);
      i += 4;
      return r;
    }
  }
  ++i;
  return 0xFFFD;
}

}  // namespace

std::string generateClientMACAddress(std::string_view nodeID) {
  uint16_t h = 0;
  for (size_t i = 0; i < nodeID.size();) {
    const char32_t c = nextCodePoint(nodeID, i);
    // The product is computed in 32 bits and then truncated, so it is h*31+c mod 65536; for
    // example, "a" gives 0*31+0x61 = 0x61, which is "AA:00:61:00:00:00".
    h = static_cast<uint16_t>(h * 31u + static_cast<uint32_t>(c));
  }
  return fmt::format("AA:{:02x}:{:02x}:00:00:00", h >> 8, h & 0xFF);
}

void MACAddressesData::WriteJSON(common::json::Writer& w) const {
  w.BeginObject();
  w.Member("count", count);
  w.Key("mac_addresses");
  // Written in the middle so that the keys appear in name order: count, mac_addresses, node_id.
  common::json::WriteStrings(w, mac_addresses);
  w.Member("node_id", node_id);
  w.EndObject();
}

void MACManager::assignMACAddresses(const std::string& nodeID, const std::vector<std::string>& macs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    clientMACAddresses_[nodeID] = macs;
  }
  // Logging happens after the lock is released, so the log call never runs while mu_ is held.
  ZLOG_INFO("Assigned {} MAC addresses to node {}: [{}]", macs.size(), nodeID,
            fmt::join(macs, " "));
}

void MACManager::removeMACAddresses(const std::string& nodeID) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Erasing an id that is not present changes nothing.
    clientMACAddresses_.erase(nodeID);
  }
  ZLOG_INFO("Removed MAC addresses for node {}", nodeID);
}

std::map<std::string, std::vector<std::string>> MACManager::getAllMACAddresses() const {
  std::lock_guard<std::mutex> g(mu_);
  return clientMACAddresses_;
}

std::optional<std::vector<std::string>> MACManager::getMACAddressesByNode(
    const std::string& nodeID) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = clientMACAddresses_.find(nodeID);
  if (it == clientMACAddresses_.end()) return std::nullopt;
  return it->second;
}

common::Result<MACAddressesData> MACManager::getMACAddressesByNodeData(
    const std::string& nodeID) const {
  // The lookup takes and releases the lock and returns its own copy, so the record is built
  // outside the lock and may move from that copy.
  auto macs = getMACAddressesByNode(nodeID);
  if (!macs)
    return common::Error::New(fmt::format("MAC addresses for node '{}' not found", nodeID),
                              common::ErrorKind::NotFound);
  MACAddressesData d;
  d.node_id = nodeID;
  d.count = static_cast<int64_t>(macs->size());
  d.mac_addresses = std::move(*macs);
  return d;
}

}  // namespace zephrin::mac
