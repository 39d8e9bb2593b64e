// The route table of the simulator's HTTP API under "/api/v0/wireless":
//
//   GET    /                           index page ("index.html" of the working directory)
//   GET    /clients                    sessions
//   GET    /interfaces/{labid}         a lab's wireless interfaces
//   GET    /topology                   who hears whom, and the path-loss parameters
//   GET    /frequencies                per-frequency statistics
//   GET    /mac-addresses              the MAC registry
//   GET    /mac-addresses/{nodeid}     one node's MACs
//   GET    /path-loss-model            the path-loss parameters
//   PUT    /path-loss-model            replace them
//   GET    /rpcap                      the live frame feed (WebSocket)
//   any    /debug and below            profiling, always on
//   POST   /pcap                       start a capture
//   DELETE /pcap/{captureKey}          stop it
//   GET    /pcap/{captureKey}          its state
//   GET    /pcap/{captureKey}/download its file
//
// Every route runs inside the access log (one line per request on standard
// output) and, below it, the fault recovery, so the access line also shows
// the 500 the recovery writes. The router's own answers stay plain: 404
// "404 page not found", 405 with "Allow" and an empty body; a trailing slash
// makes another path, but the prefix itself, with or without one, is "/".
// Paths outside the prefix get the same 404 and no access line.
#pragma once

#include <cstdio>
#include <memory>

#include "common/http/middleware.hpp"
#include "common/http/router.hpp"
#include "zephrin/api/handlers.hpp"

namespace zephrin::api {

inline constexpr const char* kPrefix = "/api/v0/wireless";

// The handlers of the routes that the live feed and the captures serve
// (feed/, capture/); the server gives all five.
struct FeedAndCaptureHandlers {
  common::http::Handler handleRPcapWebSocket;
  common::http::Handler apiPCAPStart;
  common::http::Handler apiPCAPStop;
  common::http::Handler apiPCAPState;
  common::http::Handler downloadPCAP;
};

struct RouterOptions {
  // Where the access lines go, and whether they are coloured.
  std::FILE* accessLog = stdout;
  common::http::Color color = common::http::Color::Auto;
};

// The API router, to be mounted at the prefix.
common::http::Router apiRoutes(std::shared_ptr<const Handlers> handlers, FeedAndCaptureHandlers feedAndCaptures,
                               RouterOptions options = {});

// The top router: nothing but `api` at the prefix, without middleware of its own.
common::http::Handler NewRouter(const common::http::Router& api);

}  // namespace zephrin::api
