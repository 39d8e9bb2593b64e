// The capture configuration as the HTTP API takes and shows it, and the
// capture key: a node id in canonical lower-case UUID text, which also
// names the capture's socket and file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/json/writer.hpp"
#include "zephrin/types/json_time.hpp"

namespace zephrin::capture {

// Where capture sockets are made (key + ".sock") and where capture files
// are served from (key + ".pcap"). Another party writes those files.
inline constexpr const char* kPCAPSocketDir = "/var/local/fenwold2/socks/pcap/";
inline constexpr const char* kPCAPFileDir = "/var/local/fenwold2/pcaps/";

// A time limit of 0 seconds means this many; a packet limit of 0 this many.
inline constexpr int64_t maxPCAPTime = 86400;
inline constexpr int64_t maxPCAPPackets = 1000000;

// One capture's configuration, keys in this order.
struct pcapData {
  std::string BPFilter;    // "bpfilter": libpcap filter syntax; empty: every frame
  int64_t MaxTime = 0;     // "maxtime": seconds
  int64_t MaxPackets = 0;  // "maxpackets"
  std::string Encap;       // "encap": the stream's link type, for the multiplexer
  std::string NodeID;      // "node_id": the node whose frames are captured; the capture key
  void WriteJSON(common::json::Writer& w) const;
};

// The first JSON value of `body` as a pcapData: keys matched without regard
// to letter case, unknown keys ignored, JSON null as an empty record; the
// limits must be integers (no fraction, no exponent) within 64 bits. The
// error is the decoder's text ("EOF" for an empty body).
common::Result<pcapData> decodePCAPData(std::string_view body);

// A capture's state as GET "/pcap/{captureKey}" shows it.
struct pcapStateResponse {
  pcapData Config;            // "config", with the defaults applied
  types::JSONTime StartTime;  // "starttime"
  int64_t PacketsCaptured = 0;  // "packetscaptured"
  void WriteJSON(common::json::Writer& w) const;
};

using UUIDBytes = std::array<uint8_t, 16>;

// 36 characters: groups of 8, 4, 4, 4 and 12 lower-case hexadecimal digits
// joined by "-".
bool isCanonicalUUID(std::string_view s);
// The 16 bytes of a canonical UUID text, in the order of the text; none for
// any other text.
std::optional<UUIDBytes> uuidBytes(std::string_view s);
// The canonical text of 16 UUID bytes.
std::string uuidText(const UUIDBytes& b);

}  // namespace zephrin::capture
