#include "zephrin/wireless/wireless_json.hpp"

#include "common/json/reader.hpp"
#include "zephrin/types/timestamp.hpp"

namespace zephrin::wireless {

namespace bj = boost::json;
using common::json::Writer;

namespace {

common::Error decodeStation(const bj::value& v, types::WirelessStationInfo& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return common::json::TypeError(v, "stations", "types.WirelessStationInfo");
  const bj::object& o = v.get_object();
  types::WirelessStationInfo s;
  struct TextField {
    const char* key;
    std::string types::WirelessStationInfo::*field;
  };
  static constexpr TextField kTexts[] = {
      {"node_id", &types::WirelessStationInfo::NodeID},
      {"adapter_mac", &types::WirelessStationInfo::AdapterMAC},
      {"client_mac", &types::WirelessStationInfo::ClientMAC},
      {"inactive_time", &types::WirelessStationInfo::InactiveTime},
      {"rx_bytes", &types::WirelessStationInfo::RxBytes},
      {"rx_packets", &types::WirelessStationInfo::RxPackets},
      {"tx_bytes", &types::WirelessStationInfo::TxBytes},
      {"tx_packets", &types::WirelessStationInfo::TxPackets},
      {"tx_bitrate", &types::WirelessStationInfo::TxBitrate},
      {"rx_bitrate", &types::WirelessStationInfo::RxBitrate},
      {"connected_time", &types::WirelessStationInfo::ConnectedTime},
      {"expected_throughput", &types::WirelessStationInfo::ExpectedThroughput},
      {"interface_name", &types::WirelessStationInfo::Name},
      {"interface_type", &types::WirelessStationInfo::Type},
      {"interface_ssid", &types::WirelessStationInfo::SSID},
      {"interface_channel", &types::WirelessStationInfo::Channel},
      {"interface_tx_power", &types::WirelessStationInfo::TxPower},
  };
  for (const auto& f : kTexts) {
    if (auto e = common::json::ReadField(o, f.key, s.*(f.field), std::string("stations.") + f.key)) return e;
  }
  if (auto e = common::json::ReadField(o, "signal", s.Signal, "stations.signal")) return e;
  if (auto e = common::json::ReadField(o, "last_ack_signal", s.LastACKSignal, "stations.last_ack_signal")) return e;
  if (const bj::value* t = common::json::FindKey(o, "added_at"); t && !t->is_null()) {
    if (!t->is_string()) return common::json::TypeError(*t, "stations.added_at", "time.Time");
    auto ts = types::ParseRFC3339(std::string_view(t->get_string()));
    if (!ts) return ts.error();
    s.AddedAt = *ts;
  }
  out = std::move(s);
  return {};
}

common::Error decodeInterface(const bj::value& v, types::WirelessInterface& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return common::json::TypeError(v, "interfaces", "types.WirelessInterface");
  const bj::object& o = v.get_object();
  types::WirelessInterface i;
  struct TextField {
    const char* key;
    std::string types::WirelessInterface::*field;
  };
  static constexpr TextField kTexts[] = {
      {"name", &types::WirelessInterface::Name},       {"mac", &types::WirelessInterface::MAC},
      {"type", &types::WirelessInterface::Type},       {"ssid", &types::WirelessInterface::SSID},
      {"channel", &types::WirelessInterface::Channel}, {"tx_power", &types::WirelessInterface::TxPower},
  };
  for (const auto& f : kTexts) {
    if (auto e = common::json::ReadField(o, f.key, i.*(f.field), std::string("interfaces.") + f.key)) return e;
  }
  if (const bj::value* st = common::json::FindKey(o, "stations"); st && !st->is_null()) {
    if (!st->is_array()) return common::json::TypeError(*st, "interfaces.stations", "[]types.WirelessStationInfo");
    for (const auto& e : st->get_array()) {
      types::WirelessStationInfo s;
      if (auto err = decodeStation(e, s)) return err;
      i.Stations.push_back(std::move(s));
    }
  }
  out = std::move(i);
  return {};
}

}  // namespace

void WriteWirelessStationInfo(Writer& w, const types::WirelessStationInfo& s) {
  w.BeginObject();
  w.Member("node_id", s.NodeID);
  w.Member("adapter_mac", s.AdapterMAC);
  w.Member("client_mac", s.ClientMAC);
  w.Member("inactive_time", s.InactiveTime);
  w.Member("rx_bytes", s.RxBytes);
  w.Member("rx_packets", s.RxPackets);
  w.Member("tx_bytes", s.TxBytes);
  w.Member("tx_packets", s.TxPackets);
  w.Member("signal", static_cast<int64_t>(s.Signal));
  w.Member("tx_bitrate", s.TxBitrate);
  w.Member("rx_bitrate", s.RxBitrate);
  w.Member("connected_time", s.ConnectedTime);
  if (s.LastACKSignal != 0) w.Member("last_ack_signal", static_cast<int64_t>(s.LastACKSignal));
  if (!s.ExpectedThroughput.empty()) w.Member("expected_throughput", s.ExpectedThroughput);
  w.Member("added_at", types::FormatRFC3339Nano(s.AddedAt));
  w.Member("interface_name", s.Name);
  w.Member("interface_type", s.Type);
  w.Member("interface_ssid", s.SSID);
  w.Member("interface_channel", s.Channel);
  w.Member("interface_tx_power", s.TxPower);
  w.EndObject();
}

void WriteWirelessInterface(Writer& w, const types::WirelessInterface& i) {
  w.BeginObject();
  w.Member("name", i.Name);
  w.Member("mac", i.MAC);
  w.Member("type", i.Type);
  w.Member("ssid", i.SSID);
  w.Member("channel", i.Channel);
  w.Member("tx_power", i.TxPower);
  if (!i.Stations.empty()) {
    w.Key("stations");
    common::json::WriteArray(w, i.Stations, WriteWirelessStationInfo);
  }
  w.EndObject();
}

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
  if (v.is_null()) return d;
  if (!v.is_object()) return common::json::TypeError(v, {}, "types.WirelessInfoDump");
  const bj::value* list = common::json::FindKey(v.get_object(), "interfaces");
  if (!list || list->is_null()) return d;
  if (!list->is_array()) return common::json::TypeError(*list, "interfaces", "[]types.WirelessInterface");
  d.InterfacesPresent = true;
  d.Interfaces.reserve(list->get_array().size());
  for (const auto& e : list->get_array()) {
    types::WirelessInterface i;
    if (auto err = decodeInterface(e, i)) return err;
    d.Interfaces.push_back(std::move(i));
  }
  return d;
}

}  // namespace zephrin::wireless
