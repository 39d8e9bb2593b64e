/*
 * Checks the wireless JSON code through text: decodeText parses a string and decodes it as a
 * getWirelessInfo result, and decoded results are checked by writing them back with
 * WirelessInfoDumpJSON. The writing test checks key order, left-out members, escaping and the null
 * versus [] list. The reading test checks round trips, ignored keys, letter case and null
 * handling. The last test lists inputs of the wrong kind, each of which must fail.
 */
#include "zephrin/wireless/wireless_json.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"

namespace zephrin::wireless {
namespace {

using namespace zephrin::types;

common::Result<WirelessInfoDump> decodeText(const std::string& json) {
  auto v = common::json::Parse(json);
  // A parse error is returned as an error just like a decode error, so callers see one kind of
  // failure.
  if (!v) return v.error();
  return DecodeWirelessInfoDump(*v);
}

// --- Writing --------------------------------------------------------------------------------

TEST(WirelessJSON, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  WirelessStationInfo s;
  s.NodeID = "n1";
  s.ClientMAC = "aa:bb";
  s.Signal = -42;
  s.Name = "wlan0";
  s.Channel = "<6> & more";
  common::json::Writer w;
  WriteWirelessStationInfo(w, s);
  // last_ack_signal 0 and an empty expected_throughput are left out; the
  // zero time is the first second of year 1.
  EXPECT_EQ(w.Take(),
            R"({"node_id":"n1","adapter_mac":"","client_mac":"aa:bb","inactive_time":"","rx_bytes":"",)"
            R"("rx_packets":"","tx_bytes":"","tx_packets":"","signal":-42,"tx_bitrate":"","rx_bitrate":"",)"
            R"("connected_time":"","added_at":"0001-01-01T00:00:00Z","interface_name":"wlan0","interface_type":"",)"
            R"("interface_ssid":"","interface_channel":"\u003c6\u003e \u0026 more","interface_tx_power":""})");

  WirelessInterface i;
  i.Name = "wlan0";
  // The same writer is reused after Take; i has no stations, so no "stations" key appears.
  WriteWirelessInterface(w, i);
  EXPECT_EQ(w.Take(), R"({"name":"wlan0","mac":"","type":"","ssid":"","channel":"","tx_power":""})");

  WirelessInfoDump d;
  // A default dump has InterfacesPresent false and writes null; setting it with an empty list
  // writes [].
  EXPECT_EQ(WirelessInfoDumpJSON(d), R"({"interfaces":null})");
  EXPECT_EQ(WirelessInterfacesJSON(d), "null");
  d.InterfacesPresent = true;
  EXPECT_EQ(WirelessInfoDumpJSON(d), R"({"interfaces":[]})");
  EXPECT_EQ(WirelessInterfacesJSON(d), "[]");
}

// --- Reading a poll answer -------------------------------------------------------------------

TEST(WirelessJSON, ReadsPollAnswers) {
  const struct {
    const char* name;
    const char* json;
    const char* written;  // written back; empty: the same text
  } cases[] = {
      {"no interfaces member", R"({})", R"({"interfaces":null})"},
      {"interfaces null", R"({"interfaces":null})", ""},
      {"result null", "null", R"({"interfaces":null})"},
      {"empty list", R"({"interfaces":[]})", ""},
      {"unknown members ignored, keys by letter case",
       R"j({"Interfaces":[{"NAME":"wlan0","extra":{"x":1},"channel":"6 (2437 MHz)","stations":[]}],"more":true})j",
       R"j({"interfaces":[{"name":"wlan0","mac":"","type":"","ssid":"","channel":"6 (2437 MHz)","tx_power":""}]})j"},
      {"station with its own time and offset",
       R"({"interfaces":[{"name":"w","stations":[{"node_id":"n","signal":-5,"last_ack_signal":-7,)"
       R"("expected_throughput":"1Mbps","added_at":"2024-03-01T10:20:30.5+02:00"}]}]})",
       R"({"interfaces":[{"name":"w","mac":"","type":"","ssid":"","channel":"","tx_power":"","stations":[)"
       R"({"node_id":"n","adapter_mac":"","client_mac":"","inactive_time":"","rx_bytes":"","rx_packets":"",)"
       R"("tx_bytes":"","tx_packets":"","signal":-5,"tx_bitrate":"","rx_bitrate":"","connected_time":"",)"
       R"("last_ack_signal":-7,"expected_throughput":"1Mbps","added_at":"2024-03-01T10:20:30.5+02:00",)"
       R"("interface_name":"","interface_type":"","interface_ssid":"","interface_channel":"","interface_tx_power":""}]}]})"},
      {"null members keep their zero value",
       R"({"interfaces":[null,{"name":null,"stations":[{"signal":null,"added_at":null}]}]})",
       R"({"interfaces":[{"name":"","mac":"","type":"","ssid":"","channel":"","tx_power":""},)"
       R"({"name":"","mac":"","type":"","ssid":"","channel":"","tx_power":"","stations":[{"node_id":"",)"
       R"("adapter_mac":"","client_mac":"","inactive_time":"","rx_bytes":"","rx_packets":"","tx_bytes":"",)"
       R"("tx_packets":"","signal":0,"tx_bitrate":"","rx_bitrate":"","connected_time":"",)"
       R"("added_at":"0001-01-01T00:00:00Z","interface_name":"","interface_type":"","interface_ssid":"",)"
       R"("interface_channel":"","interface_tx_power":""}]}]})"},
  };
  // The station case checks that the fractional second and the +02:00 offset of added_at come back
  // as read. The letter-case case checks that "Interfaces" and "NAME" match, that unknown keys
  // vanish, and that the empty stations list is dropped on writing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeText(c.json);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // An empty expected text means the input must come back unchanged, e.g. "interfaces null"
    // round-trips exactly while "result null" becomes {"interfaces":null}.
    EXPECT_EQ(WirelessInfoDumpJSON(*d), *c.written ? c.written : c.json);
  }
}

TEST(WirelessJSON, WrongKindsMakeTheWholeReportUnreadable) {
  // The inputs cover a non-object root, a non-array list, non-object elements and members of the
  // wrong kind. Both -50.5 and 1e2 fail for signal, although 1e2 is whole. The last input fails on
  // a second interface after a good first one.
  for (const char* json : {
           R"("interfaces")",
           R"([])",
           R"({"interfaces":{}})",
           R"({"interfaces":[5]})",
           R"({"interfaces":[{"name":5}]})",
           R"({"interfaces":[{"stations":{}}]})",
           R"({"interfaces":[{"stations":[{"signal":"-50"}]}]})",
           R"({"interfaces":[{"stations":[{"signal":-50.5}]}]})",
           R"({"interfaces":[{"stations":[{"signal":1e2}]}]})",
           R"({"interfaces":[{"stations":[{"last_ack_signal":true}]}]})",
           R"({"interfaces":[{"stations":[{"added_at":"yesterday"}]}]})",
           R"({"interfaces":[{"stations":[{"added_at":1700000000}]}]})",
           R"({"interfaces":[{"name":"ok"},{"stations":[{"client_mac":1}]}]})",
       }) {
    // Only the failure is checked, not which error or path is returned.
    EXPECT_FALSE(decodeText(json).ok()) << json;
  }
}

}  // namespace
}  // namespace zephrin::wireless
