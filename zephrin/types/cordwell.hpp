// The radio side's own generic-netlink family: the numbers that its
// wireless-state reports ("wirelessDump") and its other custom messages use.
// Only the wireless dump is decoded by the simulator; the other numbers are
// declared beside it because they belong to the same family.
#pragma once

#include <cstdint>

namespace zephrin::types {

// Netlink message types.
inline constexpr uint16_t CORDWELL_NL_MSG_TYPE_STATION_INFO = 16;   // station report
inline constexpr uint16_t CORDWELL_NL_MSG_TYPE_WIRELESS_DUMP = 17;  // wireless dump (not read on receipt)
inline constexpr uint16_t CORDWELL_NL_MSG_TYPE_MAC_REQUEST = 18;    // MAC request
inline constexpr uint16_t CORDWELL_NL_MSG_TYPE_MAC_RESPONSE = 19;   // MAC response

// Generic commands (byte 16 of the message).
inline constexpr uint8_t CORDWELL_CMD_REPORT_STATIONS = 1;       // station report
inline constexpr uint8_t CORDWELL_CMD_REPORT_WIRELESS_DUMP = 2;  // wireless dump; the only one decoded
inline constexpr uint8_t CORDWELL_CMD_REQUEST_MAC = 3;           // MAC request
inline constexpr uint8_t CORDWELL_CMD_RESPOND_MAC = 4;           // MAC response

// Attributes. Numbers repeat across nesting levels: each level has its own set.
inline constexpr uint16_t CORDWELL_ATTR_STATION_LIST = 1;  // station list of a station report
// Top level of a wireless dump: holds the interface entries.
inline constexpr uint16_t CORDWELL_ATTR_WIRELESS_DUMP = 1;
// One interface, nested in CORDWELL_ATTR_WIRELESS_DUMP.
inline constexpr uint16_t CORDWELL_ATTR_INTERFACE_ENTRY = 1;
// Members of an interface entry.
inline constexpr uint16_t CORDWELL_ATTR_IFACE_NAME = 1;     // text
inline constexpr uint16_t CORDWELL_ATTR_IFACE_MAC = 2;      // text
inline constexpr uint16_t CORDWELL_ATTR_IFACE_TYPE = 3;     // text
inline constexpr uint16_t CORDWELL_ATTR_IFACE_SSID = 4;     // text
inline constexpr uint16_t CORDWELL_ATTR_IFACE_CHANNEL = 5;  // text
inline constexpr uint16_t CORDWELL_ATTR_IFACE_TXPOWER = 6;  // text
inline constexpr uint16_t CORDWELL_ATTR_STATION_LIST_FOR_IFACE = 7;  // nested station entries
// One station, nested in CORDWELL_ATTR_STATION_LIST_FOR_IFACE.
inline constexpr uint16_t CORDWELL_ATTR_STATION_ENTRY = 1;
// Members of a station entry.
inline constexpr uint16_t CORDWELL_ATTR_STA_MAC = 1;                  // text, the station's MAC
inline constexpr uint16_t CORDWELL_ATTR_STA_ADAPTER_MAC = 2;          // text
inline constexpr uint16_t CORDWELL_ATTR_STA_INACTIVE_TIME = 3;        // text
inline constexpr uint16_t CORDWELL_ATTR_STA_RX_BYTES = 4;             // text
inline constexpr uint16_t CORDWELL_ATTR_STA_RX_PACKETS = 5;           // text
inline constexpr uint16_t CORDWELL_ATTR_STA_TX_BYTES = 6;             // text
inline constexpr uint16_t CORDWELL_ATTR_STA_TX_PACKETS = 7;           // text
inline constexpr uint16_t CORDWELL_ATTR_STA_SIGNAL = 8;               // s32 dBm
inline constexpr uint16_t CORDWELL_ATTR_STA_TX_BITRATE = 9;           // text
inline constexpr uint16_t CORDWELL_ATTR_STA_RX_BITRATE = 10;          // text
inline constexpr uint16_t CORDWELL_ATTR_STA_CONNECTED_TIME = 11;      // text
inline constexpr uint16_t CORDWELL_ATTR_STA_LAST_ACK_SIGNAL = 12;     // s32 dBm
inline constexpr uint16_t CORDWELL_ATTR_STA_EXPECTED_THROUGHPUT = 13; // text
// MAC request/response members.
inline constexpr uint16_t CORDWELL_ATTR_MAC_REQUEST_ID = 14;
inline constexpr uint16_t CORDWELL_ATTR_MAC_LIST = 15;
inline constexpr uint16_t CORDWELL_ATTR_MAC_COUNT = 16;

}  // namespace zephrin::types
