// The read-only queries of the live state. Each copies what it reports under
// the owner's read lock and encodes the reply with no lock held.
#include <time.h>

#include <cmath>

#include <fmt/format.h>

#include "common/text/duration_text.hpp"
#include "zephrin/api/handlers.hpp"
#include "zephrin/api/reply.hpp"
#include "zephrin/types/timestamp.hpp"
#include "zephrin/wireless/wireless_json.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::api {

using common::json::Writer;

namespace {

// RFC 3339 to the second in the local zone ("Z" when that is UTC).
std::string localSeconds(std::chrono::system_clock::time_point t) {
  // Converts to local time and formats it as RFC 3339, clearing the sub-second part. This is the
  // format of "lastSeen" in /clients and of the frequencies "timestamp".
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local{};
  int32_t offset = 0;
  // The zone offset comes from `tm_gmtoff`. If `localtime_r` fails, the offset stays 0 and the
  // text is written as UTC.
  if (::localtime_r(&secs, &local)) offset = static_cast<int32_t>(local.tm_gmtoff);
  types::Timestamp ts = types::Timestamp::FromSystem(t, offset);
  // Clearing the nanoseconds keeps the text to the whole second, as the function's comment
  // promises.
  ts.nanos = 0;
  return types::FormatRFC3339Nano(ts);
}

// One session in the topology (`NodeInfo`).
struct NodeInfo {
  int64_t ID;
  std::string NodeID, LabID;
  double X, Y;
  bool Active;
};

// Unlike the /clients objects, whose keys are written alphabetically, a topology node keeps this
// fixed order: id, nodeid, labid, x, y, active.
void writeNodeInfo(Writer& w, const NodeInfo& n) {
  w.BeginObject();
  w.Member("id", n.ID);
  w.Member("nodeid", n.NodeID);
  w.Member("labid", n.LabID);
  w.Member("x", n.X);
  w.Member("y", n.Y);
  w.Member("active", n.Active);
  w.EndObject();
}

// One pair of sessions that can hear each other (`LinkInfo`).
struct LinkInfo {
  std::string FromNodeID, FromLabID, ToNodeID, ToLabID;
  double Distance;
  int64_t SignalStrength;
};

// "from" is always the session that came earlier in the `Sessions()` list and "to" the later one,
// because the topology loop only pairs i with j > i.
void writeLinkInfo(Writer& w, const LinkInfo& l) {
  w.BeginObject();
  w.Member("from_nodeid", l.FromNodeID);
  w.Member("from_labid", l.FromLabID);
  w.Member("to_nodeid", l.ToNodeID);
  w.Member("to_labid", l.ToLabID);
  w.Member("distance", l.Distance);
  w.Member("signal_strength", l.SignalStrength);
  w.EndObject();
}

// `FormatDuration` takes nanoseconds, so the stats clock's duration is cast first. Only the
// verbose frequency log uses this.
std::string durationText(wireless::StatsClock::duration d) {
  return common::text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

// The four parameters under their JSON keys, in byte order.
void writeSignalParameters(Writer& w, const pathloss::PacketLossModel::Params& p) {
  w.BeginObject();
  w.Member("default_signal_at_1m", p.signalAt1M);
  w.Member("inches_to_meters", p.inchesToMeters);
  w.Member("min_signal_threshold", p.minSignalThreshold);
  w.Member("path_loss_exponent", p.pathLossExponent);
  w.EndObject();
}

// `Sessions()` is called once and its result is encoded after that. With no sessions,
// `BeginArray`/`EndArray` still produce [] rather than null.
void Handlers::getClientsHandler(common::http::ResponseWriter& w, common::http::Request&) const {
  const auto sessions = state_.Sessions();
  WriteJSONOr500(
      w,
      [&](Writer& jw) {
        jw.BeginArray();
        for (const auto& s : sessions) {
          jw.BeginObject();
          jw.Member("active", s.active);
          jw.Member("addr", s.addr);
          jw.Member("id", s.id);
          jw.Member("labid", s.labid);
          jw.Member("lastSeen", localSeconds(s.lastSeen));
          jw.Member("nodeid", s.nodeID);
          jw.Member("x", s.x);
          jw.Member("y", s.y);
          jw.EndObject();
        }
        jw.EndArray();
      },
      "Failed to encode clients as JSON");
}

// `ForLab` gives node id -> report. An empty result is answered with a 404 record whose "code" is
// also 404 and which has no "data". The failure hook captures `labid` so the log line names the
// lab.
void Handlers::getInterfacesByLabIDHandler(common::http::ResponseWriter& w, common::http::Request& r) const {
  const std::string labid = r.Param("labid");
  const auto reports = state_.Wireless->ForLab(labid);
  if (reports.empty()) {
    WriteJSONData(w, 404, JSONdata{{}, fmt::format("No wireless interfaces found for lab '{}'.", labid), 404});
    return;
  }
  WriteJSONOr500(
      w,
      [&](Writer& jw) {
        common::json::WriteMap(jw, reports, [](Writer& ww, const wireless::WirelessState::Report& rep) {
          wireless::WriteWirelessInterfaces(ww, rep->Interfaces, rep->InterfacesPresent);
        });
      },
      "Failed to encode interfaces as JSON",
      [&](const common::Error& err) { ZLOG_ERROR("Failed to encode interfaces for lab '{}' as JSON: {}", labid, err); });
}

// The sessions and the path-loss parameters are each read once into local copies. Every link in
// one reply is therefore computed from the same snapshot, even if a PUT lands meanwhile.
void Handlers::getTopologyHandler(common::http::ResponseWriter& w, common::http::Request&) const {
  std::vector<NodeInfo> nodes;
  for (const auto& s : state_.Sessions()) nodes.push_back({s.id, s.nodeID, s.labid, s.x, s.y, s.active});
  const pathloss::PacketLossModel::Params p = state_.Model->Get();
  // A signal is whole dBm; the threshold counts cut toward zero, so -100.7
  // admits -100.
  const double threshold = std::trunc(p.minSignalThreshold);
  std::vector<LinkInfo> links;
  // Each unordered pair is visited once. For example, three sessions give pairs (0,1), (0,2),
  // (1,2), so three `PathBetween` calls and at most three links.
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      const auto [distance, signal] =
          pathloss::PacketLossModel::PathBetween(p, {nodes[j].X, nodes[j].Y}, {nodes[i].X, nodes[i].Y});
      // A signal equal to the threshold is kept. With a threshold of -100.7 (truncated to -100),
      // -100 passes and -101 is dropped.
      if (signal < threshold) continue;
      links.push_back({nodes[i].NodeID, nodes[i].LabID, nodes[j].NodeID, nodes[j].LabID, distance, signal});
    }
  }
  WriteJSONOr500(
      w,
      [&](Writer& jw) {
        jw.BeginObject();
        jw.Key("links");
        // No audible pair gives "links": null, not []. "nodes" is always an array.
        if (links.empty())
          jw.Null();
        else
          common::json::WriteArray(jw, links, writeLinkInfo);
        jw.Key("nodes");
        common::json::WriteArray(jw, nodes, writeNodeInfo);
        jw.Key("signal_parameters");
        writeSignalParameters(jw, p);
        jw.EndObject();
      },
      "Failed to encode topology as JSON",
      [](const common::Error& err) { ZLOG_ERROR("Failed to encode topology as JSON: {}", err); });
}

void Handlers::getFrequenciesHandler(common::http::ResponseWriter& w, common::http::Request&) const {
  // The count is logged from a separate call before `Snapshot`, so it can differ from the data
  // that is actually reported.
  ZLOG_V(3, "getFrequenciesHandler: {} nodes in frequency data", state_.Frequencies->NodeCount());
  const wireless::FrequencyData data = state_.Frequencies->Snapshot();
  // This block runs only at verbosity 3 or higher. `now` is taken once, so every "ago" in the log
  // is measured from the same instant.
  if (auto v = common::log::leveled::V(3)) {
    const auto now = wireless::StatsClock::now();
    for (const auto& [node, freqs] : data) {
      v.Infof("getFrequenciesHandler: node {} has {} frequencies", node, freqs.size());
      for (const auto& [freq, st] : freqs)
        v.Infof("getFrequenciesHandler: node {} freq {}: count={}, lastSeen={} ago", node, freq, st.Count,
                durationText(now - st.LastSeen));
    }
  }
  // The timestamp is the reply's build time in local seconds, taken before encoding starts.
  const std::string timestamp = localSeconds(std::chrono::system_clock::now());
  WriteJSONOr500(
      w,
      [&](Writer& jw) {
        jw.BeginObject();
        jw.Key("frequencies");
        common::json::WriteMap(jw, data, [](Writer& ww, const std::map<std::string, wireless::FrequencyStats>& freqs) {
          common::json::WriteMap(ww, freqs, [](Writer& www, const wireless::FrequencyStats& st) {
            www.BeginObject();
            www.Member("packets_last_10s", st.Count);
            www.Key("signal_stats");
            wireless::WriteSignalStats(www, wireless::SignalStatsOf(st));
            www.EndObject();
          });
        });
        jw.Member("timestamp", timestamp);
        // Fixed at 10, to match the "packets_last_10s" key written for each frequency.
        jw.Member("window_seconds", 10);
        jw.EndObject();
      },
      "Failed to encode frequencies as JSON",
      [](const common::Error& err) { ZLOG_ERROR("Failed to encode frequencies as JSON: {}", err); });
}

}  // namespace zephrin::api
