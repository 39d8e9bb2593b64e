/*
 * Turns a wireless dump message into interfaces and their stations by walking nested netlink
 * attributes with WalkAttributes. decodeWirelessDump checks the header size, the command and the
 * total length, flattens the top-level attributes with parseNetlinkAttributes, then walks the
 * interface entries, flattening each one and handing its station list to decodeStations. A single
 * byte budget, starting at kMaxDecodedStationBytes, is shared by the stations of every interface
 * in the message and is charged once per station. Running out ends both walks, and the whole dump
 * is refused. A malformed entry instead stops its walk with a WARNING and keeps what was decoded
 * before it.
 */
#include "zephrin/wireless/wireless_dump.hpp"

#include "zephrin/netlink/attributes.hpp"
#include "zephrin/types/cordwell.hpp"
#include "zephrin/types/hwsim.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::wireless {

using namespace zephrin::types;

namespace {

using netlink::Attr;
using netlink::ReadU32;
using netlink::WalkAttributes;
using Why = netlink::WalkEnd::Why;

// Trims trailing zeros only, so the payload a,0,b,0,0 becomes the three bytes a,0,b; a missing
// attribute gives an empty string.
std::string text(const std::map<uint16_t, AttrView>& attrs, uint16_t type) {
  auto it = attrs.find(type);
  if (it == attrs.end()) return {};
  AttrView p = it->second;
  size_t n = p.size();
  while (n > 0 && p[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(p.data()), n);
}

int64_t integer(const std::map<uint16_t, AttrView>& attrs, uint16_t type) {
  auto it = attrs.find(type);
  // A missing attribute, or a payload shorter than 4 bytes, reads as 0. The cast through int32_t
  // keeps the sign, so 0xFFFFFFC4 gives -60 and not 4294967236.
  if (it == attrs.end() || it->second.size() < 4) return 0;
  return static_cast<int32_t>(ReadU32(it->second, 0));
}

WirelessStationInfo decodeStation(AttrView payload, const std::string& nodeID, const WirelessInterface& iface,
                                  const Timestamp& now) {
  // The station's attributes are flattened once; if a type repeats, its last payload is the one
  // read.
  const auto a = parseNetlinkAttributes(payload);
  WirelessStationInfo s;
  s.NodeID = nodeID;
  s.ClientMAC = text(a, CORDWELL_ATTR_STA_MAC);
  s.AdapterMAC = text(a, CORDWELL_ATTR_STA_ADAPTER_MAC);
  s.InactiveTime = text(a, CORDWELL_ATTR_STA_INACTIVE_TIME);
  s.RxBytes = text(a, CORDWELL_ATTR_STA_RX_BYTES);
  s.RxPackets = text(a, CORDWELL_ATTR_STA_RX_PACKETS);
  s.TxBytes = text(a, CORDWELL_ATTR_STA_TX_BYTES);
  s.TxPackets = text(a, CORDWELL_ATTR_STA_TX_PACKETS);
  s.Signal = integer(a, CORDWELL_ATTR_STA_SIGNAL);
  s.TxBitrate = text(a, CORDWELL_ATTR_STA_TX_BITRATE);
  s.RxBitrate = text(a, CORDWELL_ATTR_STA_RX_BITRATE);
  s.ConnectedTime = text(a, CORDWELL_ATTR_STA_CONNECTED_TIME);
  s.LastACKSignal = integer(a, CORDWELL_ATTR_STA_LAST_ACK_SIGNAL);
  s.ExpectedThroughput = text(a, CORDWELL_ATTR_STA_EXPECTED_THROUGHPUT);
  // The station copies the interface's texts and the decode time, which is why repeatedBytes
  // charges each station for them.
  s.AddedAt = now;
  s.Name = iface.Name;
  s.Type = iface.Type;
  s.SSID = iface.SSID;
  s.Channel = iface.Channel;
  s.TxPower = iface.TxPower;
  return s;
}

// What one station of `iface` costs beyond its own bytes: its record and
// the texts it repeats.
size_t repeatedBytes(const std::string& nodeID, const WirelessInterface& iface) {
  // sizeof counts only the record's fixed part; the string lengths add the text each copy carries.
  // For example, five 5000-byte interface texts put the cost above 25,000 bytes per station.
  return sizeof(WirelessStationInfo) + nodeID.size() + iface.Name.size() + iface.Type.size() + iface.SSID.size() +
         iface.Channel.size() + iface.TxPower.size();
}

// Gives false when the stations would take more than `budget` holds (what
// is left of it is kept there).
bool decodeStations(int64_t senderID, AttrView list, const std::string& nodeID, WirelessInterface& iface,
                    const Timestamp& now, size_t& budget) {
  // The cost is the same for every station of this interface, since each copies the same texts.
  const size_t cost = repeatedBytes(nodeID, iface);
  bool fits = true;
  const auto end = WalkAttributes(list, 0, list.size(), [&](const Attr& a) {
    // A foreign type is skipped and the walk goes on, without charging the budget.
    if (a.type != CORDWELL_ATTR_STATION_ENTRY) {
      ZLOG_WARNING("Client {}: Unexpected station entry attribute type within interface: {} (expected {}).", senderID,
                   a.type, CORDWELL_ATTR_STATION_ENTRY);
      return true;
    }
    // Checked before subtracting, so the unsigned budget cannot wrap. Returning false ends the
    // walk, and `fits` tells the caller to refuse the whole dump.
    if (cost > budget) {
      fits = false;
      return false;
    }
    budget -= cost;
    iface.Stations.push_back(decodeStation(a.payload, nodeID, iface, now));
    return true;
  });
  // A budget stop returns at once, so the walk's end reason is not examined and no length warning
  // is logged for it.
  if (!fits) return false;
  // A short header or a bad length ends the walk, but the stations already pushed stay and the
  // call still reports success.
  if (end.why == Why::ShortHeader) {
    ZLOG_WARNING("Client {}: Partial station entry header within interface.", senderID);
  } else if (end.why == Why::BadLength) {
    ZLOG_WARNING("Client {}: Invalid station entry length or bounds within interface: len={}, offset={}, dataLen={}",
                 senderID, end.length, end.offset, list.size());
  }
  return true;
}

}  // namespace

// Each payload is a view into `data`, so the table is usable only while that buffer lives.
std::map<uint16_t, AttrView> parseNetlinkAttributes(AttrView data) {
  std::map<uint16_t, AttrView> out;
  // Fewer than 4 bytes left end the table without a word.
  const auto end = WalkAttributes(data, 0, data.size(), [&](const Attr& a) {
    // operator[] overwrites, so a later attribute of the same type replaces the earlier one.
    out[a.type] = a.payload;
    return true;
  });
  // Only BadLength is logged here; a ShortHeader end returns the table without a word.
  if (end.why == Why::BadLength)
    ZLOG_WARNING("Server: Invalid attribute length or buffer bounds: len={}, type={}, offset={}, data_len={}",
                 end.length, end.type, end.offset, data.size());
  return out;
}

std::optional<std::vector<WirelessInterface>> decodeWirelessDump(int64_t senderID, AttrView msg,
                                                                 const std::string& nodeID, const Timestamp& now) {
  // NL_ATTR_OFFSET covers both headers, so anything shorter cannot even hold the command byte read
  // next.
  if (msg.size() < NL_ATTR_OFFSET) {
    ZLOG_WARNING("Client {} sent too short wireless info dump Netlink message ({} bytes).", senderID, msg.size());
    return std::nullopt;
  }
  // The command byte sits right after the netlink header, at offset NLMSG_HDRLEN.
  const uint8_t cmd = msg[NLMSG_HDRLEN];
  if (cmd != CORDWELL_CMD_REPORT_WIRELESS_DUMP) {
    ZLOG_WARNING("Client {} sent unexpected custom Netlink command: {} (expected {}).", senderID, cmd,
                 CORDWELL_CMD_REPORT_WIRELESS_DUMP);
    return std::nullopt;
  }
  // A length field that claims more than arrived (or less than the header)
  // would send the walk outside the received bytes.
  const uint32_t total = ReadU32(msg, 0);
  if (total < NL_ATTR_OFFSET || total > msg.size()) {
    ZLOG_WARNING("Client {} sent wireless info dump Netlink message with invalid length {} ({} bytes received).",
                 senderID, total, msg.size());
    return std::nullopt;
  }
  // Only the bytes up to `total` are walked, so trailing bytes after the declared length are never
  // read.
  const auto top = parseNetlinkAttributes(msg.subspan(NL_ATTR_OFFSET, total - NL_ATTR_OFFSET));
  auto dump = top.find(CORDWELL_ATTR_WIRELESS_DUMP);
  if (dump == top.end()) {
    ZLOG_WARNING("Client {}: types.CORDWELL_ATTR_WIRELESS_DUMP not found in wireless info dump message.", senderID);
    return std::nullopt;
  }

  const AttrView entries = dump->second;
  std::vector<WirelessInterface> out;
  // One budget for the whole message, so many interfaces cannot each use the full limit.
  size_t budget = kMaxDecodedStationBytes;
  bool tooLarge = false;
  const auto end = WalkAttributes(entries, 0, entries.size(), [&](const Attr& entry) {
    if (entry.type != CORDWELL_ATTR_INTERFACE_ENTRY) {
      ZLOG_WARNING("Client {}: Unexpected interface entry attribute type: {} (expected {}).", senderID, entry.type,
                   CORDWELL_ATTR_INTERFACE_ENTRY);
      return true;
    }
    // A text missing from the interface entry stays empty.
    const auto a = parseNetlinkAttributes(entry.payload);
    WirelessInterface iface;
    iface.Name = text(a, CORDWELL_ATTR_IFACE_NAME);
    iface.MAC = text(a, CORDWELL_ATTR_IFACE_MAC);
    iface.Type = text(a, CORDWELL_ATTR_IFACE_TYPE);
    iface.SSID = text(a, CORDWELL_ATTR_IFACE_SSID);
    iface.Channel = text(a, CORDWELL_ATTR_IFACE_CHANNEL);
    iface.TxPower = text(a, CORDWELL_ATTR_IFACE_TXPOWER);
    if (auto st = a.find(CORDWELL_ATTR_STATION_LIST_FOR_IFACE); st != a.end()) {
      if (!decodeStations(senderID, st->second, nodeID, iface, now, budget)) {
        tooLarge = true;
        // Ends the interface walk at once; this interface is not pushed.
        return false;
      }
    }
    out.push_back(std::move(iface));
    return true;
  });
  // The interfaces already decoded are dropped too, so an oversized dump never replaces the stored
  // report in part.
  if (tooLarge) {
    ZLOG_WARNING("Client {} sent a wireless info dump whose stations take more than {} bytes; ignored.", senderID,
                 kMaxDecodedStationBytes);
    return std::nullopt;
  }
  // A walk error after good entries still returns those entries, with only a WARNING.
  if (end.why == Why::ShortHeader) {
    ZLOG_WARNING("Client {}: Partial interface entry attribute header.", senderID);
  } else if (end.why == Why::BadLength) {
    ZLOG_WARNING("Client {}: Invalid interface entry length or bounds: entryLen={}, currentOffset={}, dataLen={}",
                 senderID, end.length, end.offset, entries.size());
  }
  ZLOG_V(3, "Client {} (nodeid: {}) reported a wireless dump with {} interfaces.", senderID, nodeID, out.size());
  return out;
}

}  // namespace zephrin::wireless
