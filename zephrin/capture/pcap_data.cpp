/*
 * Writes the capture configuration and a capture's state as JSON, reads a request body back into a
 * configuration, and converts between canonical lower-case UUID text and its 16 bytes.
 * decodePCAPData parses the first JSON value, then fills the fields one by one and stops at the
 * first that fails. uuidBytes is the only UUID parser: isCanonicalUUID just tests whether it
 * succeeds, and uuidText builds the text from the bytes.
 */
#include "zephrin/capture/pcap_data.hpp"

#include <boost/json/value.hpp>

#include "common/json/reader.hpp"
#include "common/text/hex.hpp"

namespace zephrin::capture {

void pcapData::WriteJSON(common::json::Writer& w) const {
  w.BeginObject();
  w.Member("bpfilter", BPFilter);
  w.Member("maxtime", MaxTime);
  w.Member("maxpackets", MaxPackets);
  w.Member("encap", Encap);
  w.Member("node_id", NodeID);
  w.EndObject();
}

common::Result<pcapData> decodePCAPData(std::string_view body) {
  auto v = common::json::ParseFirst(body);
  if (!v) return v.error();
  pcapData d;
  // A JSON null body yields a default record with empty strings and zero limits; the start handler
  // then refuses it for its empty NodeID.
  if (v->is_null()) return d;
  if (!v->is_object()) return common::json::TypeError(*v, {}, "pcapData");
  const auto& o = v->get_object();
  // Only the first failing field's error is returned, and the partly filled record is dropped.
  if (auto e = common::json::ReadField(o, "bpfilter", d.BPFilter, "pcapData.bpfilter")) return e;
  if (auto e = common::json::ReadField(o, "maxtime", d.MaxTime, "pcapData.maxtime")) return e;
  if (auto e = common::json::ReadField(o, "maxpackets", d.MaxPackets, "pcapData.maxpackets")) return e;
  if (auto e = common::json::ReadField(o, "encap", d.Encap, "pcapData.encap")) return e;
  if (auto e = common::json::ReadField(o, "node_id", d.NodeID, "pcapData.node_id")) return e;
  return d;
}

void pcapStateResponse::WriteJSON(common::json::Writer& w) const {
  w.BeginObject();
  w.Key("config");
  Config.WriteJSON(w);
  w.Key("starttime");
  StartTime.WriteJSON(w);
  w.Member("packetscaptured", PacketsCaptured);
  w.EndObject();
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case digits get -1, so "A7" fails where "a7" passes.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool isCanonicalUUID(std::string_view s) { return uuidBytes(s).has_value(); }

std::optional<UUIDBytes> uuidBytes(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  UUIDBytes out{};
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    // The groups between dashes (8, 4, 4, 4, 12) all have even lengths, so a hex pair never spans
    // a dash and s[i + 1] stays inside the 36 characters; 32 digits fill exactly 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "a7" gives (10 << 4) | 7 = 0xa7.
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string uuidText(const UUIDBytes& b) {
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 fall at text positions 8, 13, 18 and 23, as uuidBytes
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    common::text::AppendHexByte(s, b[i]);
  }
  return s;
}

}  // namespace zephrin::capture
