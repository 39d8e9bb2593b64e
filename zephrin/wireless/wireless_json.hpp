// The JSON form of the wireless state the radio side reports: the answer of
// "getWirelessInfo" is read here, and the stored state is written here for
// the HTTP queries and the interface events.
//
//   WirelessInfoDump     {"interfaces": [...] | null}
//   WirelessInterface    {"name","mac","type","ssid","channel","tx_power"[,"stations"]}
//                        "stations" is left out when the list is empty
//   WirelessStationInfo  {"node_id","adapter_mac","client_mac","inactive_time","rx_bytes",
//                         "rx_packets","tx_bytes","tx_packets","signal","tx_bitrate",
//                         "rx_bitrate","connected_time"[,"last_ack_signal"]
//                         [,"expected_throughput"],"added_at","interface_name",
//                         "interface_type","interface_ssid","interface_channel",
//                         "interface_tx_power"}
//                        "last_ack_signal" is left out when 0, "expected_throughput"
//                        when empty; "added_at" is RFC 3339 with nanoseconds.
//
// Writing and reading go through one member table per record (VisitFields
// in wireless_json.cpp), which holds the keys, their order and what is left
// out.
//
// Reading: keys match exactly or else ignoring ASCII case, unknown keys are
// ignored, null and absent members keep their zero value, and a member of
// the wrong kind (text for a number, a fraction in "signal", an "added_at"
// that is not RFC 3339) makes the whole report unreadable, with the error of
// the first such member in the order above.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/json/writer.hpp"
#include "zephrin/types/wireless.hpp"

namespace zephrin::wireless {

void WriteWirelessStationInfo(common::json::Writer& w, const types::WirelessStationInfo& s);
void WriteWirelessInterface(common::json::Writer& w, const types::WirelessInterface& i);
// A list of interfaces: [] when empty, or null when `present` is false (a
// report that never had a list).
void WriteWirelessInterfaces(common::json::Writer& w, const std::vector<types::WirelessInterface>& list,
                             bool present = true);
void WriteWirelessInfoDump(common::json::Writer& w, const types::WirelessInfoDump& d);

// The JSON texts of the above, for comparing states and for tests.
std::string WirelessInfoDumpJSON(const types::WirelessInfoDump& d);
std::string WirelessInterfacesJSON(const types::WirelessInfoDump& d);

// Reads a "getWirelessInfo" result.
common::Result<types::WirelessInfoDump> DecodeWirelessInfoDump(const boost::json::value& v);

}  // namespace zephrin::wireless
