// The radio-side sessions: one per dialled socket, from its registration to
// its clean-up, with the JSON-RPC methods the radio side calls (dispatch)
// and the calls we make on it.
//
// Registration: the node's position is looked up in the node database and
// its MAC address derived before any lock of the server is taken (a query
// may wait up to 5 s for a database another process holds); the registry
// lock is held only to insert the session (Registry::Insert), so frames
// between registered radios keep flowing while a radio joins. The MAC
// registry then records the address.
//
// Clean-up: the session leaves the registry; when no other session serves
// its node, the node's wireless state, statistics and MAC address are
// forgotten and the DELETED event sent. A session of the same node that
// registered meanwhile (between the removal and the forgetting) gets its MAC
// address recorded again.
//
// Threads: handleClient is the session task ("session <node id>", started by
// the discovery); it opens the connection, whose reader and worker are the
// connection's own (rpc::Conn), starts the forwarding task (counted in the
// session's `wg`) and the first poll, waits for the connection's end and
// cleans up. dispatch runs on the connection's worker, one request at a time.
//
// Locks: none of its own. The registry lock is taken only inside the
// registry's calls, a session's lock alone, and the MAC registry, the
// wireless state and the interface events with no lock of the server held.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/core/task_group.hpp"
#include "zephrin/database/database_manager.hpp"
#include "zephrin/events/webserver_events.hpp"
#include "zephrin/mac/mac_manager.hpp"
#include "zephrin/rpc/jsonrpc_conn.hpp"
#include "zephrin/server/client_connection.hpp"
#include "zephrin/server/registry.hpp"

namespace zephrin::server {

class FramePath;
class Polling;

// The time limit of one "getWirelessInfo" call: a radio side that never
// answers counts as a failed poll, and the next tick polls it again.
inline constexpr auto kGetWirelessInfoTimeout = std::chrono::seconds(10);
// How much lower than the rest of Zephrin each session's requests are served
// (the radio's own calls, "sendFrame" and its fan-out above all: batch work
// at this nice value). Radios that send without pause then take only the
// cores the forwarding leaves: a frame in a receiver's queue goes out before
// more frames are fanned out to full queues. With 5 the forwarding still
// lost most of the cores to 50 radios keeping 32 calls each outstanding;
// with 19 the fan-out fell behind even at paced rates.
inline constexpr int kRequestWorkerNice = 10;

// Our "getWirelessInfo" call on a session's radio side.
common::Result<boost::json::value> callGetWirelessInfo(ClientConnection& client);

class Sessions {
 public:
  // Told, at a session's end, that no registered session uses its socket
  // path any more (the discovery forgets the path).
  using SocketForgotten = std::function<void(const std::string& socketPath)>;

  // `ctx` is the server's; every reference must outlive the sessions. `db`
  // is none without a node database.
  Sessions(common::ContextPtr ctx, common::TaskGroup& tasks, Registry& registry, FramePath& frames, Polling& polling,
           database::DatabaseManager* db, mac::MACManager& macs, events::WebserverEvents& events,
           SocketForgotten socketForgotten);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The session task of one dialled socket; returns when the session has
  // ended and its clean-up is done. Takes ownership of `fd`.
  void handleClient(int fd, const std::string& socketPath, const std::string& nodeID,
                    std::shared_ptr<const std::string> labid);
  // The JSON-RPC methods served to one session.
  rpc::Reply dispatch(ClientConnection& client, const rpc::Request& req);

  // A node whose socket went or whose last session ended: its wireless
  // state, statistics and MAC address are forgotten and the DELETED event
  // goes to the web server.
  void forgetNode(const std::string& nodeID, const std::string& labid);

  // Closes every registered session's connection; each session task then
  // runs its own clean-up.
  void CloseAll();

 private:
  const common::ContextPtr ctx_;
  common::TaskGroup& tasks_;
  Registry& registry_;
  FramePath& frames_;
  Polling& polling_;
  database::DatabaseManager* const db_;
  mac::MACManager& macs_;
  events::WebserverEvents& events_;
  const SocketForgotten socketForgotten_;
};

}  // namespace zephrin::server
