// The MAC registry and the path-loss settings, the index page, and the
// answer of the routes whose handlers are not in this build.
#include <cmath>
#include <map>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/http/file_server.hpp"
#include "common/json/reader.hpp"
#include "zephrin/api/handlers.hpp"
#include "zephrin/api/reply.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::api {

using common::json::Writer;

namespace {

// The scale used when a PUT omits "inches_to_meters": one inch is 0.0254 m.
constexpr double kDefaultInchesToMeters = 0.0254;

// The first JSON value of the body as an object of numbers; null gives an
// object without keys. Any other value, a member that is not a number, or a
// number beyond the range of a double is refused.
common::Result<std::map<std::string, double>> decodeNumbers(std::string_view body) {
  auto v = common::json::ParseFirst(body);
  if (!v) return v.error();
  std::map<std::string, double> out;
  // A body of null yields an empty map. The update then answers "Missing required parameters"
  // rather than "Invalid JSON format".
  if (v->is_null()) return out;
  if (!v->is_object()) return common::json::TypeError(*v, {}, "map[string]float64");
  for (const auto& kv : v->get_object()) {
    const boost::json::value& m = kv.value();
    if (!m.is_number()) return common::json::TypeError(m, {}, "float64");
    const double d = m.to_number<double>();
    // A number that converts to infinity is refused here, so the model only ever receives finite
    // values. Keys other than the four parameters are accepted and later ignored.
    if (!std::isfinite(d)) return common::Errorf("json: number {} is out of the range of float64", kv.key());
    out[std::string(kv.key())] = d;
  }
  return out;
}

}  // namespace

// The registry is copied once, then encoded as node id -> array of MAC strings.
void Handlers::getMACAddressesHandler(common::http::ResponseWriter& w, common::http::Request&) const {
  const auto all = state_.MACs->getAllMACAddresses();
  WriteJSONOr500(
      w,
      [&](Writer& jw) {
        common::json::WriteMap(jw, all, [](Writer& ww, const std::vector<std::string>& macs) {
          common::json::WriteStrings(ww, macs);
        });
      },
      "Failed to encode MAC addresses as JSON",
      [](const common::Error& err) { ZLOG_ERROR("Failed to encode MAC addresses as JSON: {}", err); });
}

void Handlers::getMACAddressesByNodeHandler(common::http::ResponseWriter& w, common::http::Request& r) const {
  const std::string nodeID = r.Param("nodeid");
  // An empty "nodeid" parameter is refused with 400 before the registry is asked.
  if (nodeID.empty()) {
    WriteJSONData(w, 400, JSONdata{{}, "Missing nodeid in path.", 400});
    return;
  }
  auto data = state_.MACs->getMACAddressesByNodeData(nodeID);
  if (!data) {
    // The registry's own error message becomes the reply text, with code 404.
    WriteJSONData(w, 404, JSONdata{{}, data.error().Message(), 404});
    return;
  }
  WriteJSONOr500(
      w, [&](Writer& jw) { data->WriteJSON(jw); }, "Failed to encode MAC addresses as JSON",
      [&](const common::Error& err) {
        ZLOG_ERROR("Failed to encode MAC addresses for node '{}' as JSON: {}", nodeID, err);
      });
}

void Handlers::getPathLossModelHandler(common::http::ResponseWriter& w, common::http::Request&) const {
  const pathloss::PacketLossModel::Params p = state_.Model->Get();
  WriteJSONOr500(
      w, [&](Writer& jw) { writeSignalParameters(jw, p); },
      "Failed to encode path loss model configuration as JSON", [](const common::Error& err) {
        ZLOG_ERROR("Failed to encode path loss model configuration as JSON: {}", err);
      });
}

// Steps, in order: decode the body, require the three parameters, default the scale, validate all
// four values, then store them. Any failure returns a 400 before `Set`, so a refused body leaves
// the model unchanged. Decode errors are logged in detail, but the client only sees "Invalid JSON
// format".
void Handlers::updatePathLossModelHandler(common::http::ResponseWriter& w, common::http::Request& r) const {
  auto config = decodeNumbers(r.body);
  if (!config) {
    ZLOG_ERROR("Failed to decode path loss model configuration: {}", config.error());
    WriteJSONData(w, 400, JSONdata{{}, "Invalid JSON format", 400});
    return;
  }
  const auto get = [&](const char* key) -> std::optional<double> {
    auto it = config->find(key);
    if (it == config->end()) return std::nullopt;
    return it->second;
  };
  const auto signal = get("default_signal_at_1m"), exponent = get("path_loss_exponent"),
             threshold = get("min_signal_threshold");
  if (!signal || !exponent || !threshold) {
    WriteJSONData(
        w, 400,
        JSONdata{{}, "Missing required parameters: default_signal_at_1m, path_loss_exponent, min_signal_threshold", 400});
    return;
  }
  // Not the current scale: an update without it goes back to the default.
  const double scale = get("inches_to_meters").value_or(kDefaultInchesToMeters);
  // Validation covers all four values together, including a defaulted scale. The validator's
  // message is returned to the client as the 400 text.
  if (auto err = pathloss::PacketLossModel::ValidateParameters(*signal, *exponent, *threshold, scale)) {
    ZLOG_ERROR("Invalid path loss model parameters: {}", err);
    WriteJSONData(w, 400, JSONdata{{}, err.Message(), 400});
    return;
  }
  pathloss::PacketLossModel::Params p;
  p.signalAt1M = *signal;
  p.pathLossExponent = *exponent;
  p.minSignalThreshold = *threshold;
  p.inchesToMeters = scale;
  // The four fields are assembled first and handed over in a single `Set`, so the model never
  // holds a partly updated set of parameters.
  state_.Model->Set(p);
  ZLOG_INFO(
      "Updated path loss model configuration: signal={:.1f}dBm, exponent={:.1f}, threshold={:.1f}dBm, "
      "inches_to_meters={:.4f}",
      p.signalAt1M, p.pathLossExponent, p.minSignalThreshold, p.inchesToMeters);
  // Success is a reply record, not the new parameters: {"text":"updated","code":200}.
  WriteJSONData(w, 200, JSONdata{{}, "updated", 200});
}

void indexPageHandler(common::http::ResponseWriter& w, common::http::Request& r) {
  // The relative path is resolved against the process's working directory.
  common::http::ServeFile(w, r, "index.html");
}

}  // namespace zephrin::api
