// Decoding of the radio side's "wirelessDump" push: a generic-netlink
// message in the radio side's own attribute family (types/cordwell.hpp).
//
//   0   u32 total length (header included)     4..15  rest of the netlink header, not read
//   16  u8  command, must be CORDWELL_CMD_REPORT_WIRELESS_DUMP (2)
//   17  rest of the generic header, not read
//   20  attributes up to the total length; type 1 (CORDWELL_ATTR_WIRELESS_DUMP)
//       holds the interface entries:
//         CORDWELL_ATTR_WIRELESS_DUMP
//           CORDWELL_ATTR_INTERFACE_ENTRY (1) ...    each: attributes 1-6 (texts),
//             CORDWELL_ATTR_STATION_LIST_FOR_IFACE (7)
//               CORDWELL_ATTR_STATION_ENTRY (1) ...  each: attributes 1-13
//
// Every attribute at every level: u16 length (4-byte header included), u16
// type compared whole (no flag bits masked), payload, padding to 4 bytes. A
// text is the payload less all trailing zero bytes; an integer is the first
// 4 payload bytes as signed 32-bit little-endian, or 0 when fewer.
//
// Malformed input never reads outside the buffer: a message that fails
// before the walk gives nothing, and a walk that meets a bad entry stops
// there and keeps what it gathered before (each case logged at WARNING).
//
// Every station repeats the node id and its interface's five texts, so a
// dump of some 50 KiB (many empty station entries under an interface of long
// texts) would decode to hundreds of megabytes, and to a gigabyte of JSON in
// every event and query that shows it. A dump whose stations would hold more
// than kMaxDecodedStationBytes (their records and the texts they repeat) is
// refused whole, with a WARNING, and the node keeps the report it had.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephrin/types/timestamp.hpp"
#include "zephrin/types/wireless.hpp"

namespace zephrin::wireless {

using AttrView = std::span<const uint8_t>;

inline constexpr size_t kMaxDecodedStationBytes = 4u << 20;

// A flat attribute sequence as a table from type to payload (views into
// `data`); a later attribute of the same type wins. Stops, with a WARNING,
// at an attribute whose length is below 4 or runs past the data.
std::map<uint16_t, AttrView> parseNetlinkAttributes(AttrView data);

// The interfaces of one wireless dump sent by session `senderID` of node
// `nodeID`; none when the message is refused before the walk or its
// stations would be too large. Stations carry
// `nodeID`, their interface's fields and `now` as their "added_at".
std::optional<std::vector<types::WirelessInterface>> decodeWirelessDump(int64_t senderID, AttrView netlinkData,
                                                                        const std::string& nodeID,
                                                                        const types::Timestamp& now);

}  // namespace zephrin::wireless
