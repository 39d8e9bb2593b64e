// The handlers of the simulator's HTTP API: the four read-only queries of the
// live state (clients, a lab's interfaces, topology, frequencies), the MAC
// registry and the path-loss settings. Each takes the parsed request and the
// views of `State`, never a connection.
#pragma once

#include "common/http/handler.hpp"
#include "common/json/writer.hpp"
#include "zephrin/api/state.hpp"

namespace zephrin::api {

class Handlers {
 public:
  explicit Handlers(State s) : state_(std::move(s)) {}

  // GET "/clients": every session as {"active","addr","id","labid",
  // "lastSeen","nodeid","x","y"}; [] when there are none.
  void getClientsHandler(common::http::ResponseWriter& w, common::http::Request& r) const;
  // GET "/interfaces/{labid}": node id -> interface list for the nodes whose
  // recorded lab is `labid`; 404 {"text","code"} when there are none.
  void getInterfacesByLabIDHandler(common::http::ResponseWriter& w, common::http::Request& r) const;
  // GET "/topology": the sessions, every pair that can hear each other (n(n-1)/2
  // signal computations), and the path-loss parameters.
  void getTopologyHandler(common::http::ResponseWriter& w, common::http::Request& r) const;
  // GET "/frequencies": the per-frequency statistics of every node.
  void getFrequenciesHandler(common::http::ResponseWriter& w, common::http::Request& r) const;

  // GET "/mac-addresses": node id -> MAC list, bare.
  void getMACAddressesHandler(common::http::ResponseWriter& w, common::http::Request& r) const;
  // GET "/mac-addresses/{nodeid}": {"count","mac_addresses","node_id"}, bare;
  // 404 {"text","code"} for a node without a registered session.
  void getMACAddressesByNodeHandler(common::http::ResponseWriter& w, common::http::Request& r) const;
  // GET "/path-loss-model": the four parameters, bare.
  void getPathLossModelHandler(common::http::ResponseWriter& w, common::http::Request& r) const;
  // PUT "/path-loss-model": replaces the four parameters in one step; a
  // refused body changes nothing.
  void updatePathLossModelHandler(common::http::ResponseWriter& w, common::http::Request& r) const;

 private:
  State state_;
};

// The four path-loss parameters under their JSON keys, in byte order:
// "default_signal_at_1m", "inches_to_meters", "min_signal_threshold",
// "path_loss_exponent" (the settings read and the topology's
// "signal_parameters").
void writeSignalParameters(common::json::Writer& w, const pathloss::PacketLossModel::Params& p);

// GET "/": "index.html" of the working directory as a static file.
void indexPageHandler(common::http::ResponseWriter& w, common::http::Request& r);

}  // namespace zephrin::api
