#include "zephrin/wireless/wireless_json.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "zephrin/wireless/timestamp.hpp"

namespace zephrin {
namespace {

using namespace zephrin::types;

common::Result<WirelessInfoDump> decodeText(const std::string& json) {
  auto v = common::json::Parse(json);
  if (!v) return v.error();
  return DecodeWirelessInfoDump(*v);
}

// --- Times --------------------------------------------------------------------------------

TEST(Timestamp, RoundTrips) {
  for (const char* t : {"2024-02-29T23:59:59.123456789Z", "2024-03-01T10:20:30.5+02:00", "1999-12-31T23:00:00-08:00",
                        "0001-01-01T00:00:00Z", "2025-06-01T05:30:00+05:30", "9999-12-31T23:59:59.999999999Z"}) {
    auto p = ParseRFC3339(t);
    ASSERT_TRUE(p.ok()) << t << ": " << p.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*p), t);
  }
  // Trailing fraction zeros are dropped, an all-zero fraction disappears,
  // digits past the ninth are cut.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-02T03:04:05.100Z")), "2024-01-02T03:04:05.1Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-02T03:04:05.000Z")), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-02T03:04:05.1234567899Z")), "2024-01-02T03:04:05.123456789Z");
  // "+00:00" is UTC and written as Z; offsets name the same instant.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-02T03:04:05+00:00")), "2024-01-02T03:04:05Z");
  EXPECT_EQ(ParseRFC3339("2024-01-02T05:04:05+02:00")->unix_seconds, ParseRFC3339("2024-01-02T03:04:05Z")->unix_seconds);
  EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:00Z")->unix_seconds, 0);
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(Timestamp{}), "0001-01-01T00:00:00Z");
  // Before 1970 the fraction still counts forward.
  EXPECT_EQ(FormatRFC3339Nano(Timestamp::FromSystem(std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(-1500))))),
            "1969-12-31T23:59:58.5Z");
}

TEST(Timestamp, RefusesWhatIsNotRFC3339) {
  for (const char* t : {"", "yesterday", "2024-01-02 03:04:05Z", "2024-01-02T03:04:05", "2023-02-29T00:00:00Z",
                        "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z",
                        "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00Zjunk",
                        "2024-01-01T00:00:00+0200", "24-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(t).ok()) << t;
  }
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
  WriteWirelessInterface(w, i);
  EXPECT_EQ(w.Take(), R"({"name":"wlan0","mac":"","type":"","ssid":"","channel":"","tx_power":""})");

  WirelessInfoDump d;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeText(c.json);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(WirelessInfoDumpJSON(*d), *c.written ? c.written : c.json);
  }
}

TEST(WirelessJSON, WrongKindsMakeTheWholeReportUnreadable) {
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
    EXPECT_FALSE(decodeText(json).ok()) << json;
  }
}

}  // namespace
}  // namespace zephrin
