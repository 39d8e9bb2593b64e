// The wireless interface events towards the lab's web server: one long-lived
// WebSocket connection to its "/ws/ui", and the four events of a node's
// wireless interfaces.
//
//   ADDED     the change check finds a stored report of a node it has not seen
//   MODIFIED  the change check finds a node's stored interfaces changed
//   DELETED   a node's session ended or its socket went (the caller names the
//             lab), or the change check misses a node it saw while its lab is
//             still recorded
//   UPDATED   every 10 s, for every node with a stored report
//
// The change check runs only in the database monitoring, so without a node
// database there are only UPDATED and DELETED events. Events are best
// effort: while no connection is up they are dropped with a warning, and a
// failed write is not repeated.
//
// The connection counts as up once its handshake completes; events may go
// out before the identity message, which follows the server's first message.
// Each connection has one owner, the connection manager's task, which does
// every read and write on it: the server's messages are read (and never
// acted on) and the events are written from one FIFO queue of 1,000 (full:
// the event is dropped). A write that has not finished after 10 s fails the
// connection; closing shuts the socket down first, so a blocked write ends.
//
// Order: an event is built from the stored state and queued in one step
// under `interfaceStateMutex` (read the state, queue the event), and a
// deletion queues its DELETED under the same lock, so no ADDED, MODIFIED or
// UPDATED built from a report taken before a node's removal can leave after
// the removal's DELETED.
//
// Locks: `interfaceStateMutex` may be held while the wireless state's lock is
// taken for reading (never the other way round) and while `wsMutex` is taken;
// `wsMutex` guards only the reference to the current connection.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/core/context.hpp"
#include "zephrin/events/message.hpp"
#include "zephrin/wireless/wireless_state.hpp"

namespace zephrin::events {

// The periods of the connection and of the UPDATED broadcast. Tests shorten
// them; the program uses these.
struct Periods {
  std::chrono::milliseconds broadcast{10000};      // UPDATED, first 10 s after the start
  std::chrono::milliseconds firstBackoff{1000};    // after a failed dial, doubled each time
  std::chrono::milliseconds maxBackoff{60000};
  std::chrono::milliseconds reconnectPause{1000};  // after a connection broke
  std::chrono::milliseconds handshakeLimit{10000};
  std::chrono::milliseconds writeLimit{10000};
};

class Connection;

class WebserverEvents {
 public:
  // `ctx` is the server's: every wait of the connection manager and of the
  // broadcast ends when it is cancelled. `wireless` must outlive this object.
  WebserverEvents(common::ContextPtr ctx, std::string webserverURL, const wireless::WirelessState& wireless,
                  Periods periods = {});
  ~WebserverEvents();
  WebserverEvents(const WebserverEvents&) = delete;
  WebserverEvents& operator=(const WebserverEvents&) = delete;

  const std::string& WebserverURL() const { return webserverURL; }

  // The connection manager: dials, reads and writes the connection, redials;
  // returns once the context is cancelled.
  void maintainWebsocketConnection();
  // The UPDATED task; returns once the context is cancelled.
  void runPeriodicWirelessInterfaceBroadcast();
  // One UPDATED pass.
  void broadcastWirelessInterfaceState();
  // One change check (ADDED, MODIFIED and DELETED of nodes no longer stored).
  void checkAndNotifyInterfaceChanges();
  // Forgets the node's last seen state and announces DELETED for it; never
  // waits.
  void notifyWirelessInterfaceDeleted(const std::string& labID, const std::string& nodeID);
  // (lab id, node id) when the node has a recorded lab.
  std::optional<std::pair<std::string, std::string>> getLabAndNodeIDForEvent(const std::string& nodeID) const;

  // Whether a connection is current (its handshake completed).
  bool Connected() const;

 private:
  // Queues one event on the current connection; the caller holds
  // interfaceStateMutex. `report` none: "interfaces" null.
  void sendInterfaceEventToWebserver(const std::string& labID, const std::string& nodeID, const char* event,
                                     std::shared_ptr<const types::WirelessInfoDump> report);

  // One connection from its handshake to its end: the first message, the
  // identity, the server's messages and the queued events. Gives the pause
  // before the next dial: zero to redial at once, none when cancelled.
  std::optional<std::chrono::milliseconds> serveConnection(Connection& conn);
  // Forgets `conn` as the current connection if it still is.
  void clearWebsocketConn(const Connection* conn);

  const common::ContextPtr ctx;
  const std::string webserverURL;  // read once at construction
  const wireless::WirelessState& wireless;
  const Periods periods;

  // The JSON text of each node's interface list as the change check last
  // saw it, whether or not its event reached the web server.
  std::map<std::string, std::string> previousInterfaceState;  // guarded by interfaceStateMutex
  mutable std::shared_mutex interfaceStateMutex;

  std::shared_ptr<Connection> wsConn;  // guarded by wsMutex; none while disconnected
  mutable std::shared_mutex wsMutex;
};

}  // namespace zephrin::events
