/*
 * Tests decodeWirelessDump and parseNetlinkAttributes on messages assembled byte by byte from the
 * attribute layout. The helpers build one attribute with an optional false length, concatenate
 * parts, make zero-terminated texts and little-endian integers, and wrap attributes in a 20-byte
 * header whose total length can be overridden. Valid dumps are checked field by field and as
 * written JSON. Tables of malformed messages check which interfaces and stations survive and the
 * exact WARNING logged. Size cases check the station budget, and a truncation sweep feeds every
 * prefix of a valid message to the decoder.
 */
#include "zephrin/wireless/wireless_dump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zephrin/types/cordwell.hpp"
#include "zephrin/testing/log_capture_testing.hpp"
#include "zephrin/wireless/wireless_json.hpp"

namespace zephrin::wireless {
namespace {

using namespace zephrin::types;
using Bytes = std::vector<uint8_t>;
using testing::LogCapture;

// --- Fixtures built from the attribute layout ---------------------------------------

void putU16(Bytes& b, uint16_t v) {
  // Low byte first, the little-endian order of every length and type in the layout.
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// One attribute: length (header included unless `len` lies), type, payload,
// padding to 4 bytes.
Bytes attr(uint16_t type, const Bytes& payload, std::optional<uint16_t> len = std::nullopt) {
  Bytes b;
  // The default length is the 4-byte header plus the unpadded payload, e.g. 7 for a 3-byte
  // payload, followed by one padding byte.
  putU16(b, len.value_or(static_cast<uint16_t>(4 + payload.size())));
  putU16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes b;
  // Plain concatenation; each part already carries its own padding.
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes text(const std::string& s, size_t zeros = 1) {
  // By default the text ends in one zero, like a C string; `zeros` = 0 leaves no terminator, and
  // larger values test the trimming of trailing zeros.
  Bytes b(s.begin(), s.end());
  b.insert(b.end(), zeros, 0);
  return b;
}

Bytes s32(int32_t v) {
  // Converted to unsigned first, so the shifts are defined for negative values.
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

// A wireless dump message: 16-byte netlink header (type 17), 4-byte generic
// header with `cmd`, then `attrs`; the total length field is the real
// length unless `total` says otherwise.
Bytes dumpMessage(const std::vector<Bytes>& attrs, uint8_t cmd = CORDWELL_CMD_REPORT_WIRELESS_DUMP,
                  std::optional<uint32_t> total = std::nullopt) {
  Bytes m(20, 0);
  // The decoder reads neither this message type nor m[17]; only bytes 0-3 and the command at
  // offset 16 matter to it.
  m[4] = CORDWELL_NL_MSG_TYPE_WIRELESS_DUMP;
  m[16] = cmd;
  m[17] = 1;
  const Bytes body = cat(attrs);
  m.insert(m.end(), body.begin(), body.end());
  // A supplied `total` lets a test lie about the length without changing the bytes.
  const uint32_t t = total.value_or(static_cast<uint32_t>(m.size()));
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(t >> (8 * i));
  return m;
}

Bytes station(const std::string& mac, int32_t signal) {
  // All thirteen station attributes, with the signal and the last ACK signal as 32-bit integers
  // and the rest as zero-terminated texts.
  return attr(CORDWELL_ATTR_STATION_ENTRY,
              cat({attr(CORDWELL_ATTR_STA_MAC, text(mac)), attr(CORDWELL_ATTR_STA_ADAPTER_MAC, text("02:00:00:00:00:01")),
                   attr(CORDWELL_ATTR_STA_INACTIVE_TIME, text("120 ms")), attr(CORDWELL_ATTR_STA_RX_BYTES, text("1000")),
                   attr(CORDWELL_ATTR_STA_RX_PACKETS, text("10")), attr(CORDWELL_ATTR_STA_TX_BYTES, text("2000")),
                   attr(CORDWELL_ATTR_STA_TX_PACKETS, text("20")), attr(CORDWELL_ATTR_STA_SIGNAL, s32(signal)),
                   attr(CORDWELL_ATTR_STA_TX_BITRATE, text("54.0 MBit/s")),
                   attr(CORDWELL_ATTR_STA_RX_BITRATE, text("6.0 MBit/s")),
                   attr(CORDWELL_ATTR_STA_CONNECTED_TIME, text("33 seconds")),
                   attr(CORDWELL_ATTR_STA_LAST_ACK_SIGNAL, s32(-61)),
                   attr(CORDWELL_ATTR_STA_EXPECTED_THROUGHPUT, text("30.5Mbps"))}));
}

Bytes iface(const std::string& name, const std::string& channel, const std::vector<Bytes>& stations = {}) {
  std::vector<Bytes> a = {attr(CORDWELL_ATTR_IFACE_NAME, text(name)), attr(CORDWELL_ATTR_IFACE_MAC, text("02:00:00:00:00:01")),
                          attr(CORDWELL_ATTR_IFACE_TYPE, text("managed")), attr(CORDWELL_ATTR_IFACE_SSID, text("lab")),
                          attr(CORDWELL_ATTR_IFACE_CHANNEL, text(channel)),
                          attr(CORDWELL_ATTR_IFACE_TXPOWER, text("20.00 dBm"))};
  // Without stations the list attribute is left out entirely, so decodeStations never runs for
  // such an interface.
  if (!stations.empty()) a.push_back(attr(CORDWELL_ATTR_STATION_LIST_FOR_IFACE, cat(stations)));
  return attr(CORDWELL_ATTR_INTERFACE_ENTRY, cat(a));
}

// A fixed time with a fractional second, so "added_at" can be compared as exact text.
const Timestamp kNow = *ParseRFC3339("2025-06-01T12:00:00.25Z");
constexpr int64_t kSender = 7;

// Every call uses sender 7 and node "node-a", which is where "Client 7" in the expected warnings
// comes from.
std::optional<std::vector<WirelessInterface>> decode(const Bytes& m) {
  return decodeWirelessDump(kSender, m, "node-a", kNow);
}

// --- Valid dumps ----------------------------------------------------------------------

TEST(WirelessDump, DecodesInterfacesAndStations) {
  LogCapture log;
  const Bytes m = dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP,
                                    cat({iface("wlan0", "6 (2437 MHz)", {station("aa:bb:cc:00:00:01", -60),
                                                                         station("aa:bb:cc:00:00:02", -70)}),
                                         iface("wlan1", "36 (5180 MHz)")}))});
  // Two interfaces; only the first has a station list, with two stations.
  auto got = decode(m);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  const auto& w0 = (*got)[0];
  EXPECT_EQ(w0.Name, "wlan0");
  EXPECT_EQ(w0.MAC, "02:00:00:00:00:01");
  EXPECT_EQ(w0.Type, "managed");
  EXPECT_EQ(w0.SSID, "lab");
  EXPECT_EQ(w0.Channel, "6 (2437 MHz)");
  EXPECT_EQ(w0.TxPower, "20.00 dBm");
  ASSERT_EQ(w0.Stations.size(), 2u);
  EXPECT_TRUE((*got)[1].Stations.empty());

  // One station in full, as the state answers write it: the station carries
  // the reporting node and its interface's fields, and the decoding time.
  WirelessInfoDump d;
  d.InterfacesPresent = true;
  d.Interfaces = {w0};
  // Only the first station is kept for the JSON comparison; the second is checked by its fields
  // below.
  d.Interfaces[0].Stations.resize(1);
  EXPECT_EQ(WirelessInfoDumpJSON(d),
            R"({"interfaces":[{"name":"wlan0","mac":"02:00:00:00:00:01","type":"managed","ssid":"lab",)"
            R"j("channel":"6 (2437 MHz)","tx_power":"20.00 dBm","stations":[{"node_id":"node-a",)j"
            R"("adapter_mac":"02:00:00:00:00:01","client_mac":"aa:bb:cc:00:00:01","inactive_time":"120 ms",)"
            R"("rx_bytes":"1000","rx_packets":"10","tx_bytes":"2000","tx_packets":"20","signal":-60,)"
            R"("tx_bitrate":"54.0 MBit/s","rx_bitrate":"6.0 MBit/s","connected_time":"33 seconds",)"
            R"("last_ack_signal":-61,"expected_throughput":"30.5Mbps","added_at":"2025-06-01T12:00:00.25Z",)"
            R"("interface_name":"wlan0","interface_type":"managed","interface_ssid":"lab",)"
            R"j("interface_channel":"6 (2437 MHz)","interface_tx_power":"20.00 dBm"}]}]})j");
  EXPECT_EQ(w0.Stations[1].ClientMAC, "aa:bb:cc:00:00:02");
  EXPECT_EQ(w0.Stations[1].Signal, -70);
  // A well-formed message logs no WARNING and only the line with the interface count.
  EXPECT_TRUE(log.Messages('W').empty());
  EXPECT_TRUE(log.Has('I', "Client 7 (nodeid: node-a) reported a wireless dump with 2 interfaces."));
}

TEST(WirelessDump, AttributeValues) {
  // Builds one interface holding one station from the given station attributes and interface-name
  // attribute. Either may be empty, giving an unnamed interface or a station with no fields.
  const auto one = [](const Bytes& stationAttrs, const Bytes& ifaceName) {
    auto got = decode(dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP,
                                        attr(CORDWELL_ATTR_INTERFACE_ENTRY,
                                             cat({ifaceName, attr(CORDWELL_ATTR_STATION_LIST_FOR_IFACE,
                                                                  attr(CORDWELL_ATTR_STATION_ENTRY, stationAttrs))})))}));
    EXPECT_TRUE(got && got->size() == 1 && (*got)[0].Stations.size() == 1);
    return got ? (*got)[0] : WirelessInterface{};
  };
  // Trailing zero bytes go, inner ones stay.
  auto i = one(attr(CORDWELL_ATTR_STA_MAC, text("aa", 0)), attr(CORDWELL_ATTR_IFACE_NAME, text("wlan0", 3)));
  EXPECT_EQ(i.Name, "wlan0");
  // The zero inside the name survives; only the two zeros at the end are trimmed.
  i = one({}, attr(CORDWELL_ATTR_IFACE_NAME, Bytes{'a', 0, 'b', 0, 0}));
  EXPECT_EQ(i.Name, std::string("a\0b", 3));
  // Integers: C4 FF FF FF is -60; fewer than 4 bytes read as 0.
  i = one(attr(CORDWELL_ATTR_STA_SIGNAL, {0xC4, 0xFF, 0xFF, 0xFF}), {});
  EXPECT_EQ(i.Stations[0].Signal, -60);
  // A 2-byte and a 0-byte payload both fall short of the 4 bytes an integer needs.
  i = one(cat({attr(CORDWELL_ATTR_STA_SIGNAL, {0xC4, 0xFF}), attr(CORDWELL_ATTR_STA_LAST_ACK_SIGNAL, {})}), {});
  EXPECT_EQ(i.Stations[0].Signal, 0);
  EXPECT_EQ(i.Stations[0].LastACKSignal, 0);
  // Absent attributes give empty texts; the station still names its node.
  EXPECT_EQ(i.Stations[0].ClientMAC, "");
  EXPECT_EQ(i.Stations[0].NodeID, "node-a");
  // A type with a flag bit set is another type: the name is not read.
  i = one({}, attr(0x8000 | CORDWELL_ATTR_IFACE_NAME, text("flagged")));
  EXPECT_EQ(i.Name, "");
}

TEST(WirelessDump, EmptyDumpAttributeStoresAnEmptyList) {
  // An empty dump attribute is a valid dump of zero interfaces. That is not the same as a refused
  // message: it yields a value and is written as an empty array.
  auto got = decode(dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, {})}));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  WirelessInfoDump d{true, *got};
  EXPECT_EQ(WirelessInfoDumpJSON(d), R"({"interfaces":[]})");
}

TEST(WirelessDump, OtherTopLevelAttributesAndBytesBehindTheLengthAreIgnored) {
  LogCapture log;
  // The top-level type 9 is not the dump attribute, so it is never looked up.
  Bytes m = dumpMessage({attr(9, text("ignored")), attr(CORDWELL_ATTR_WIRELESS_DUMP, iface("wlan0", "2437"))});
  const size_t real = m.size();
  // Garbage behind the total length is not part of the message.
  m.insert(m.end(), {0x02, 0x00, 0x01, 0x00, 0xff, 0xff});
  // The length field is set back to the size before the extra bytes, so they lie outside the span
  // that is walked and cause no warning.
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(real >> (8 * i));
  auto got = decode(m);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Channel, "2437");
  EXPECT_TRUE(log.Messages('W').empty());
}

// --- Malformed forms --------------------------------------------------------------------

TEST(WirelessDump, MalformedMessages) {
  const Bytes good = iface("wlan0", "2437");
  const Bytes goodStation = station("aa:bb:cc:00:00:01", -50);
  // The received size in the expected messages is 20 + 4 + goodLen: both headers, the dump
  // attribute's own header and the one interface entry.
  const size_t goodLen = good.size();
  const struct Case {
    const char* name;
    Bytes msg;
    std::optional<std::vector<std::string>> names;  // interfaces kept; none: nothing stored
    size_t stations;                                 // stations of the first interface
    std::string warning;
  } cases[] = {
      {"shorter than the header", Bytes(19, 0), std::nullopt, 0,
       "Client 7 sent too short wireless info dump Netlink message (19 bytes)."},
      {"command 1 instead of 2", dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, good)}, CORDWELL_CMD_REPORT_STATIONS),
       std::nullopt, 0, "Client 7 sent unexpected custom Netlink command: 1 (expected 2)."},
      {"total length beyond the received bytes", dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, good)}, 2, 4096),
       std::nullopt, 0,
       "Client 7 sent wireless info dump Netlink message with invalid length 4096 (" +
           std::to_string(20 + 4 + goodLen) + " bytes received)."},
      {"total length below the header", dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, good)}, 2, 12), std::nullopt, 0,
       "Client 7 sent wireless info dump Netlink message with invalid length 12 (" + std::to_string(20 + 4 + goodLen) +
           " bytes received)."},
      {"no dump attribute", dumpMessage({attr(2, good)}), std::nullopt, 0,
       "Client 7: types.CORDWELL_ATTR_WIRELESS_DUMP not found in wireless info dump message."},
      {"top-level attribute of length 2 before the dump", dumpMessage({attr(5, {}, 2), attr(CORDWELL_ATTR_WIRELESS_DUMP, good)}),
       std::nullopt, 0,
       "Server: Invalid attribute length or buffer bounds: len=2, type=5, offset=0, data_len=" +
           std::to_string(4 + 4 + goodLen)},
      {"partial interface entry header",
       dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, cat({good, Bytes{0x08, 0x00}}))}), std::vector<std::string>{"wlan0"},
       0, "Client 7: Partial interface entry attribute header."},
      {"second interface entry with length 2",
       dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, cat({good, attr(CORDWELL_ATTR_INTERFACE_ENTRY, {}, 2)}))}),
       std::vector<std::string>{"wlan0"}, 0,
       "Client 7: Invalid interface entry length or bounds: entryLen=2, currentOffset=" + std::to_string(goodLen) +
           ", dataLen=" + std::to_string(goodLen + 4)},
      {"interface entry running past the dump",
       dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, cat({good, attr(CORDWELL_ATTR_INTERFACE_ENTRY, text("abc"), 200)}))}),
       std::vector<std::string>{"wlan0"}, 0,
       "Client 7: Invalid interface entry length or bounds: entryLen=200, currentOffset=" + std::to_string(goodLen) +
           ", dataLen=" + std::to_string(goodLen + 8)},
      {"unexpected interface entry type is skipped",
       dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, cat({attr(3, text("x")), iface("wlan9", "11")}))}),
       std::vector<std::string>{"wlan9"}, 0, "Client 7: Unexpected interface entry attribute type: 3 (expected 1)."},
      {"partial station entry header keeps the stations before",
       dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP,
                         attr(CORDWELL_ATTR_INTERFACE_ENTRY,
                              cat({attr(CORDWELL_ATTR_IFACE_NAME, text("wlan0")),
                                   attr(CORDWELL_ATTR_STATION_LIST_FOR_IFACE, cat({goodStation, Bytes{0x04, 0x00}}))})))}),
       std::vector<std::string>{"wlan0"}, 1, "Client 7: Partial station entry header within interface."},
      {"station entry with a bad length",
       dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP,
                         attr(CORDWELL_ATTR_INTERFACE_ENTRY,
                              cat({attr(CORDWELL_ATTR_IFACE_NAME, text("wlan0")),
                                   attr(CORDWELL_ATTR_STATION_LIST_FOR_IFACE,
                                        cat({goodStation, attr(CORDWELL_ATTR_STATION_ENTRY, {}, 3)}))})))}),
       std::vector<std::string>{"wlan0"}, 1,
       "Client 7: Invalid station entry length or bounds within interface: len=3, offset=" +
           std::to_string(goodStation.size()) + ", dataLen=" + std::to_string(goodStation.size() + 4)},
      {"unexpected station entry type is skipped",
       dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP,
                         attr(CORDWELL_ATTR_INTERFACE_ENTRY,
                              cat({attr(CORDWELL_ATTR_IFACE_NAME, text("wlan0")),
                                   attr(CORDWELL_ATTR_STATION_LIST_FOR_IFACE, cat({attr(2, text("x")), goodStation}))})))}),
       std::vector<std::string>{"wlan0"}, 1,
       "Client 7: Unexpected station entry attribute type within interface: 2 (expected 1)."},
  };
  // Each case gets a fresh LogCapture, so warnings from one case cannot satisfy another's check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto got = decode(c.msg);
    // A message refused before the walk gives no value; a walk that stopped early still gives the
    // entries read before the bad one.
    ASSERT_EQ(got.has_value(), c.names.has_value());
    if (got) {
      std::vector<std::string> names;
      for (const auto& i : *got) names.push_back(i.Name);
      EXPECT_EQ(names, *c.names);
      // Stations are counted on the first interface only, which is where every case puts them.
      EXPECT_EQ((*got)[0].Stations.size(), c.stations);
    }
    // Contains rather than an exact list, since a case may log more than the one WARNING it names.
    EXPECT_THAT(log.Messages('W'), ::testing::Contains(c.warning));
  }
}

TEST(WirelessDump, StationsThatWouldRepeatTooMuchRefuseTheDump) {
  // Empty station entries, 4 bytes each, under an interface of long texts:
  // some 50 KiB that every station would copy 25 kB of.
  const std::string longText(5000, 'x');
  // 7000 empty entries of 4 bytes each make 28,000 bytes. Each station is charged over 25,000
  // bytes (sizeof plus 6 + 5 × 5000 text bytes), so the 4,194,304-byte budget runs out after fewer
  // than 168 stations.
  Bytes empties;
  for (int i = 0; i < 7000; ++i) {
    const Bytes e = attr(CORDWELL_ATTR_STATION_ENTRY, {});
    empties.insert(empties.end(), e.begin(), e.end());
  }
  const Bytes amplifying = attr(
      CORDWELL_ATTR_INTERFACE_ENTRY,
      cat({attr(CORDWELL_ATTR_IFACE_NAME, text(longText)), attr(CORDWELL_ATTR_IFACE_TYPE, text(longText)),
           attr(CORDWELL_ATTR_IFACE_SSID, text(longText)), attr(CORDWELL_ATTR_IFACE_CHANNEL, text(longText)),
           attr(CORDWELL_ATTR_IFACE_TXPOWER, text(longText)), attr(CORDWELL_ATTR_STATION_LIST_FOR_IFACE, empties)}));
  // 300 full stations with short texts stay far below the budget and must decode completely.
  std::vector<Bytes> many;
  for (int i = 0; i < 300; ++i) many.push_back(station(fmt::format("aa:bb:cc:00:{:02x}:{:02x}", i >> 8, i & 0xff), -50));
  const struct Case {
    const char* name;
    Bytes msg;
    std::optional<size_t> stations;  // none: refused
  } cases[] = {
      {"empty stations under long texts", dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, amplifying)}), std::nullopt},
      {"the same after an ordinary interface",
       dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, cat({iface("wlan0", "1"), amplifying}))}), std::nullopt},
      {"300 ordinary stations", dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP, iface("wlan0", "1", many))}), 300},
  };
  const std::string refused = "Client 7 sent a wireless info dump whose stations take more than " +
                              std::to_string(kMaxDecodedStationBytes) + " bytes; ignored.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is under 64 KiB, so a refusal comes from the decoded size and not from the size
    // of the message.
    ASSERT_LT(c.msg.size(), 64u << 10);
    LogCapture log;
    const auto got = decode(c.msg);
    ASSERT_EQ(got.has_value(), c.stations.has_value());
    if (got) {
      // back() is the last interface, the one carrying the stations in every accepted case.
      EXPECT_EQ(got->back().Stations.size(), *c.stations);
      EXPECT_THAT(log.Messages('W'), ::testing::Not(::testing::Contains(refused)));
    } else {
      EXPECT_THAT(log.Messages('W'), ::testing::Contains(refused));
    }
  }
}

TEST(WirelessDump, ArbitraryBytesNeverReadOutsideTheBuffer) {
  // Every truncation of a valid dump, with its length field kept or fixed:
  // decoding must stay inside the bytes (the sanitizer builds check this).
  const Bytes full = dumpMessage({attr(CORDWELL_ATTR_WIRELESS_DUMP,
                                       cat({iface("wlan0", "6 (2437 MHz)", {station("aa:bb:cc:00:00:01", -60)}),
                                            iface("wlan1", "1")}))});
  LogCapture log(0);
  // Each prefix is decoded twice. First with the original length field, which then exceeds the
  // bytes and is refused before the walk; then, for n of at least 4, with the length set to n,
  // which lets the walk run into the cut entry.
  for (size_t n = 0; n <= full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    (void)decode(cut);
    if (n >= 4) {
      for (int i = 0; i < 4; ++i) cut[i] = static_cast<uint8_t>(n >> (8 * i));
      (void)decode(cut);
    }
  }
}

// --- parseNetlinkAttributes -------------------------------------------------------------

TEST(ParseNetlinkAttributes, LaterWinsAndBadLengthStops) {
  LogCapture log;
  // Each attribute with a one-letter text is 4 + 2 bytes padded to 8, so the length-1 attribute
  // starts at offset 3 × 8 = 24. The walk stops there, and type 5 behind it is never read.
  const Bytes data = cat({attr(1, text("a")), attr(2, text("b")), attr(1, text("c")), attr(4, {}, 1), attr(5, text("d"))});
  auto t = parseNetlinkAttributes(data);
  ASSERT_EQ(t.size(), 2u);
  // Type 1 holds the later payload "c" with its zero still on: this table keeps raw payloads,
  // untrimmed.
  EXPECT_EQ(std::string(t[1].begin(), t[1].end()), std::string("c\0", 2));
  EXPECT_FALSE(t.count(5));
  EXPECT_THAT(log.Messages('W'), ::testing::ElementsAre("Server: Invalid attribute length or buffer bounds: len=1, "
                                                        "type=4, offset=24, data_len=" +
                                                        std::to_string(data.size())));
  log.Clear();
  // Fewer than 4 bytes left: the table so far, silently.
  t = parseNetlinkAttributes(cat({attr(3, text("x")), Bytes{1, 2}}));
  EXPECT_EQ(t.size(), 1u);
  // An unpadded last attribute still counts.
  Bytes unpadded = {5, 0, 6, 0, 'z'};
  t = parseNetlinkAttributes(unpadded);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[6].size(), 1u);
  // None of the three parses since Clear logged a WARNING.
  EXPECT_TRUE(log.Messages('W').empty());
}

}  // namespace
}  // namespace zephrin::wireless
