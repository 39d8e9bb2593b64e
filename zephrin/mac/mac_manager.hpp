// MAC addresses of the simulated radios. A node's address is derived from
// its node id alone, so it stays the same across reconnections and restarts;
// the registry holds the address of every node whose session is registered,
// for the HTTP API.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace common::json {
class Writer;
}

namespace zephrin::mac {

// "AA:hh:ll:00:00:00" from a 16-bit hash of the node id's code points
// (h = h * 31 + c), hh and ll its high and low byte in lower-case hex.
// Bytes that are not valid UTF-8 count as U+FFFD, one per byte. Two ids with
// the same hash share an address; nothing detects that.
std::string generateClientMACAddress(std::string_view nodeID);

// The reply record of a one-node lookup.
struct MACAddressesData {
  std::string node_id;
  std::vector<std::string> mac_addresses;
  int64_t count = 0;
  // {"count":…,"mac_addresses":[…],"node_id":…}: members sorted by name.
  void WriteJSON(common::json::Writer& w) const;
};

// Safe from any task; every operation is atomic with respect to the others
// and hands out copies, never a list the registry or a caller still holds.
class MACManager {
 public:
  // Stores a copy of `macs` under the node id, replacing what was there.
  void assignMACAddresses(const std::string& nodeID, const std::vector<std::string>& macs);
  void removeMACAddresses(const std::string& nodeID);
  std::map<std::string, std::vector<std::string>> getAllMACAddresses() const;
  std::optional<std::vector<std::string>> getMACAddressesByNode(const std::string& nodeID) const;
  // Not found: "MAC addresses for node '<id>' not found" (kind NotFound).
  common::Result<MACAddressesData> getMACAddressesByNodeData(const std::string& nodeID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> clientMACAddresses_;  // guarded by mu_
};

}  // namespace zephrin::mac
