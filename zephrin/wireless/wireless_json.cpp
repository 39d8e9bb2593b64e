/*
 * Converts wireless records to and from JSON through one member table per record type. VisitFields
 * lists each member with its key and omit rule. writeRecord walks that table over a const record
 * to emit an object, and readRecord walks it over a fresh record to fill each member from a parsed
 * object. The isEmpty, writeValue and readMember overloads choose the handling for each member
 * type, so a new member type needs all three. Interfaces hold station lists, so reading recurses
 * from readMember back into readRecord.
 */
#include "zephrin/wireless/wireless_json.hpp"

#include <fmt/format.h>

#include <concepts>
#include <string_view>
#include <type_traits>

#include "common/json/reader.hpp"
#include "zephrin/types/timestamp.hpp"

namespace zephrin::wireless {

namespace bj = boost::json;
using common::json::Writer;

namespace {

// How a member is written.
enum class Omit {
  Never,    // always written
  IfEmpty,  // left out when empty: "", 0, an empty list
};

// One member of a record: its JSON key and its rule.
struct FieldInfo {
  std::string_view Key;
  Omit Rule;
};

// The members of each record in the order they are written: fn(FieldInfo,
// member). Rec may be const or not.
template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, types::WirelessStationInfo>
void VisitFields(Rec& s, Fn&& fn) {
  // The order of these calls is the key order of written JSON and also the order in which reading
  // checks members, so the first bad member in this order is the error reported.
  fn(FieldInfo{"node_id", Omit::Never}, s.NodeID);
  fn(FieldInfo{"adapter_mac", Omit::Never}, s.AdapterMAC);
  fn(FieldInfo{"client_mac", Omit::Never}, s.ClientMAC);
  fn(FieldInfo{"inactive_time", Omit::Never}, s.InactiveTime);
  fn(FieldInfo{"rx_bytes", Omit::Never}, s.RxBytes);
  fn(FieldInfo{"rx_packets", Omit::Never}, s.RxPackets);
  fn(FieldInfo{"tx_bytes", Omit::Never}, s.TxBytes);
  fn(FieldInfo{"tx_packets", Omit::Never}, s.TxPackets);
  fn(FieldInfo{"signal", Omit::Never}, s.Signal);
  fn(FieldInfo{"tx_bitrate", Omit::Never}, s.TxBitrate);
  fn(FieldInfo{"rx_bitrate", Omit::Never}, s.RxBitrate);
  fn(FieldInfo{"connected_time", Omit::Never}, s.ConnectedTime);
  // These two are always read; on writing they are left out when 0 (last_ack_signal) or an empty
  // string (expected_throughput).
  fn(FieldInfo{"last_ack_signal", Omit::IfEmpty}, s.LastACKSignal);
  fn(FieldInfo{"expected_throughput", Omit::IfEmpty}, s.ExpectedThroughput);
  fn(FieldInfo{"added_at", Omit::Never}, s.AddedAt);
  fn(FieldInfo{"interface_name", Omit::Never}, s.Name);
  fn(FieldInfo{"interface_type", Omit::Never}, s.Type);
  fn(FieldInfo{"interface_ssid", Omit::Never}, s.SSID);
  fn(FieldInfo{"interface_channel", Omit::Never}, s.Channel);
  fn(FieldInfo{"interface_tx_power", Omit::Never}, s.TxPower);
}

// Interface table; its stations are full station records, written through the vector overload of
// writeValue and read through the vector overload of readMember.
template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, types::WirelessInterface>
void VisitFields(Rec& i, Fn&& fn) {
  fn(FieldInfo{"name", Omit::Never}, i.Name);
  fn(FieldInfo{"mac", Omit::Never}, i.MAC);
  fn(FieldInfo{"type", Omit::Never}, i.Type);
  fn(FieldInfo{"ssid", Omit::Never}, i.SSID);
  fn(FieldInfo{"channel", Omit::Never}, i.Channel);
  fn(FieldInfo{"tx_power", Omit::Never}, i.TxPower);
  fn(FieldInfo{"stations", Omit::IfEmpty}, i.Stations);
}

// ---- writing --------------------------------------------------------------

bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(int64_t v) { return v == 0; }
// A time never counts as empty, so even an IfEmpty time member would be written; the zero time is
// written as its RFC 3339 text.
bool isEmpty(const types::Timestamp&) { return false; }
template <typename T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}

void writeValue(Writer& w, const std::string& v) { w.String(v); }
void writeValue(Writer& w, int64_t v) { w.Int(v); }
void writeValue(Writer& w, const types::Timestamp& v) { w.String(types::FormatRFC3339Nano(v)); }
void writeValue(Writer& w, const std::vector<types::WirelessStationInfo>& v) {
  // WriteWirelessStationInfo is declared in the header, which lets it be passed here before its
  // definition below.
  common::json::WriteArray(w, v, WriteWirelessStationInfo);
}

template <typename Rec>
void writeRecord(Writer& w, const Rec& r) {
  w.BeginObject();
  VisitFields(r, [&w](const FieldInfo& f, const auto& member) {
    // An IfEmpty member with an empty value gets neither key nor value, e.g. an interface with no
    // stations writes no "stations" key.
    if (f.Rule == Omit::IfEmpty && isEmpty(member)) return;
    w.Key(f.Key);
    writeValue(w, member);
  });
  w.EndObject();
}

// ---- reading --------------------------------------------------------------

// Type names and member paths as errors show them.
template <typename T>
struct RecordName;
template <>
struct RecordName<types::WirelessStationInfo> {
  static constexpr std::string_view type = "types.WirelessStationInfo";
  static constexpr std::string_view path = "stations";
};
template <>
struct RecordName<types::WirelessInterface> {
  static constexpr std::string_view type = "types.WirelessInterface";
  static constexpr std::string_view path = "interfaces";
};

// Declared ahead because readMember for station lists calls readRecord, and readRecord calls
// readMember in turn.
template <typename Rec>
common::Error readRecord(const bj::value& v, Rec& out);

common::Error readMember(const bj::object& o, std::string_view key, std::string& out, const std::string& path) {
  return common::json::ReadField(o, key, out, path);
}
common::Error readMember(const bj::object& o, std::string_view key, int64_t& out, const std::string& path) {
  return common::json::ReadField(o, key, out, path);
}
common::Error readMember(const bj::object& o, std::string_view key, types::Timestamp& out, const std::string& path) {
  const bj::value* t = common::json::FindKey(o, key);
  // An absent or null member leaves out as it was, which inside readRecord is the zero time.
  if (!t || t->is_null()) return {};
  if (!t->is_string()) return common::json::TypeError(*t, path, "time.Time");
  auto ts = types::ParseRFC3339(std::string_view(t->get_string()));
  // A string that does not parse returns the parser's error unchanged.
  if (!ts) return ts.error();
  out = *ts;
  return {};
}
common::Error readMember(const bj::object& o, std::string_view key, std::vector<types::WirelessStationInfo>& out,
                         const std::string& path) {
  const bj::value* st = common::json::FindKey(o, key);
  if (!st || st->is_null()) return {};
  if (!st->is_array()) return common::json::TypeError(*st, path, "[]types.WirelessStationInfo");
  for (const auto& e : st->get_array()) {
    types::WirelessStationInfo s;
    if (auto err = readRecord(e, s)) return err;
    // Stations are appended to out, which starts empty because readRecord passes a fresh record; a
    // null element still appends a default station.
    out.push_back(std::move(s));
  }
  return {};
}

// A record from a JSON object; null leaves `out` as it is.
template <typename Rec>
common::Error readRecord(const bj::value& v, Rec& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return common::json::TypeError(v, RecordName<Rec>::path, RecordName<Rec>::type);
  const bj::object& o = v.get_object();
  // The record is filled in a fresh value and moved into out only when every member read, so a
  // failed read leaves out untouched.
  Rec rec;
  common::Error err;
  VisitFields(rec, [&](const FieldInfo& f, auto& member) {
    // After the first error the remaining members are skipped, so that first error is kept.
    if (err) return;
    // The path is the record path plus the key, e.g. "stations.signal", even for stations nested
    // inside an interface.
    err = readMember(o, f.Key, member, fmt::format("{}.{}", RecordName<Rec>::path, f.Key));
  });
  if (err) return err;
  out = std::move(rec);
  return {};
}

}  // namespace

void WriteWirelessStationInfo(Writer& w, const types::WirelessStationInfo& s) { writeRecord(w, s); }

void WriteWirelessInterface(Writer& w, const types::WirelessInterface& i) { writeRecord(w, i); }

void WriteWirelessInterfaces(Writer& w, const std::vector<types::WirelessInterface>& list, bool present) {
  if (!present) {
    w.Null();
    return;
  }
  common::json::WriteArray(w, list, WriteWirelessInterface);
}

void WriteWirelessInfoDump(Writer& w, const types::WirelessInfoDump& d) {
  w.BeginObject();
  w.Key("interfaces");
  WriteWirelessInterfaces(w, d.Interfaces, d.InterfacesPresent);
  w.EndObject();
}

std::string WirelessInfoDumpJSON(const types::WirelessInfoDump& d) {
  Writer w;
  WriteWirelessInfoDump(w, d);
  return w.Take();
}

std::string WirelessInterfacesJSON(const types::WirelessInfoDump& d) {
  Writer w;
  WriteWirelessInterfaces(w, d.Interfaces, d.InterfacesPresent);
  return w.Take();
}

common::Result<types::WirelessInfoDump> DecodeWirelessInfoDump(const bj::value& v) {
  types::WirelessInfoDump d;
  // A null result gives an empty dump with InterfacesPresent left unset, which writes back as
  // {"interfaces":null}.
  if (v.is_null()) return d;
  if (!v.is_object()) return common::json::TypeError(v, {}, "types.WirelessInfoDump");
  const bj::value* list = common::json::FindKey(v.get_object(), "interfaces");
  // An absent or null list also leaves InterfacesPresent unset.
  if (!list || list->is_null()) return d;
  if (!list->is_array()) return common::json::TypeError(*list, "interfaces", "[]types.WirelessInterface");
  // Set only once an array is found, so an empty array writes back as [] rather than null.
  d.InterfacesPresent = true;
  d.Interfaces.reserve(list->get_array().size());
  for (const auto& e : list->get_array()) {
    types::WirelessInterface i;
    // Any element error abandons the whole dump; a null element still adds a default interface.
    if (auto err = readRecord(e, i)) return err;
    d.Interfaces.push_back(std::move(i));
  }
  return d;
}

}  // namespace zephrin::wireless
