// The simulator's state and its tasks, one per process, made by
// NewFabricServer. The server owns the shared state (the wireless state per
// node, the frequency statistics, the MAC registry, the path-loss model, the
// capture sessions, the node database, the interface events) and the parts
// that do the work, each with its own state, threads and locks:
//
//   registry.hpp     the sessions, their list, ids and the lab-id interner
//   session.hpp      one radio side: registration, dispatch, our calls, clean-up
//   frame_path.hpp   the fan-out, the receivers' queues, forwarding, injections
//   discovery.hpp    the scan, the watcher, the per-path dial queues
//   polling.hpp      the wireless poll, the frequency clean-up, the database monitor
//
// The design's operations stay here by name (private, below) and forward to
// the part that does them; the parts call one another directly.
//
// Locks: every part states its own in its header; docs/ARCHITECTURE.md
// ("Locks") holds the one list of the nestings allowed.
//
// Tasks (all counted in `tasks`, so the program can wait for them after
// Stop): the web-server connection keeper and the interface broadcast, the
// live feed's fan-out, the database monitor, the discovery's scan, watcher
// loop and dial workers, the wireless polling and the frequency clean-up,
// per radio-side session its session task, its forwarding task (counted in
// the session's `wg`) and its first wireless poll, the capture multiplexer's
// connection task and its stream readers, and each capture session's task. The session's connection
// has its own reader and worker threads, joined by the session task.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/core/ready_signal.hpp"
#include "common/core/task_group.hpp"
#include "common/http/handler.hpp"
#include "common/http/router.hpp"
#include "zephrin/api/state.hpp"
#include "zephrin/capture/pcap_manager.hpp"
#include "zephrin/database/database_manager.hpp"
#include "zephrin/events/webserver_events.hpp"
#include "zephrin/mac/mac_manager.hpp"
#include "zephrin/pathloss/packet_loss_model.hpp"
#include "zephrin/server/discovery.hpp"
#include "zephrin/server/frame_path.hpp"
#include "zephrin/server/polling.hpp"
#include "zephrin/server/registry.hpp"
#include "zephrin/server/session.hpp"
#include "zephrin/wireless/frequency_stats.hpp"
#include "zephrin/wireless/wireless_state.hpp"

namespace zephrin::server {

inline constexpr const char* kDefaultDiscoveryDir = "/var/local/fenwold2/wireless";
inline constexpr const char* kDefaultListen = "[::1]:8009";
inline constexpr const char* kControllerDB = "/var/local/fenwold2/config/controller.db";
inline constexpr const char* kTestDB = "/tmp/zephrin_test.db";
// The lab controller, which receives the capture streams.
inline constexpr const char* kControllerAddress = "localhost:443";

class FabricServer {
 public:
  // Opens the node database at `databasePath` and starts the server's first
  // tasks (the web-server connection keeper, the interface broadcast, the
  // live feed's fan-out and, with a database, the database monitor). Never
  // fails for the database: one that cannot be opened is logged and left
  // out. A task that cannot start throws std::system_error.
  static std::unique_ptr<FabricServer> NewFabricServer(const std::string& discoveryDir,
                                                       const std::string& databasePath);
  // Only once every task has ended (WaitTasks).
  ~FabricServer();
  FabricServer(const FabricServer&) = delete;
  FabricServer& operator=(const FabricServer&) = delete;

  // Creates and watches the discovery directory, dials the sockets already
  // there and those that appear, starts the wireless polling and the
  // frequency clean-up, and waits until the server's context is cancelled
  // (then none). A set-up failure comes back at once.
  common::Error startUDSDiscovery();

  // The orderly stop: cancels the server's context, closes every radio-side
  // connection, the directory watcher, the capture sessions and the
  // database. Later calls do nothing.
  void Stop();
  // Waits until Stop has finished.
  void WaitStopped();
  // Waits up to `limit` for every task of the server to end.
  bool WaitTasks(std::chrono::milliseconds limit) { return tasks.WaitFor(limit); }

  // The HTTP handler of the simulator's API: the API router at
  // "/api/v0/wireless" and nothing else.
  common::http::Handler NewRouter();

  capture::PCAPManager& pcap() { return *pcapManager; }

 private:
  FabricServer(std::string discoveryDir, const std::string& databasePath);

  // The API router (zephrin/api) over this server's state.
  common::http::Router apiRoutes();
  // The sessions as the HTTP API shows them, each read under its own lock.
  std::vector<api::SessionView> sessionViews();

  // --- The design's operations, each done by its part ------------------------
  // Radio-side sessions (session.hpp).
  void handleClient(int fd, const std::string& socketPath, const std::string& nodeID,
                    std::shared_ptr<const std::string> labid) {
    sessions_.handleClient(fd, socketPath, nodeID, std::move(labid));
  }
  rpc::Reply dispatch(ClientConnection& client, const rpc::Request& req) { return sessions_.dispatch(client, req); }
  // The frame path (frame_path.hpp).
  void handleHwsimFrame(int64_t senderID, std::shared_ptr<const std::vector<uint8_t>> message,
                        const std::string& senderNodeID) {
    frames_.handleHwsimFrame(senderID, std::move(message), senderNodeID);
  }
  void clientFrameForwarder(const std::shared_ptr<ClientConnection>& client) { frames_.clientFrameForwarder(client); }
  FramePath::Forwarded processFrameForwardRequest(ClientConnection& client, const FrameForwardRequest& req,
                                                  bool mayWait) {
    return frames_.processFrameForwardRequest(client, req, mayWait);
  }
  // The wireless state and the periodic work (polling.hpp).
  void pollClientWirelessInfo(const std::shared_ptr<ClientConnection>& client) {
    polling_.pollClientWirelessInfo(client);
  }
  void pollAllClientsWirelessInfo() { polling_.pollAllClientsWirelessInfo(); }
  void startWirelessPolling() { polling_.startWirelessPolling(); }
  void startFrequencyCleanup() { polling_.startFrequencyCleanup(); }
  void handleWirelessInfoDumpMessage(int64_t senderID, const std::vector<uint8_t>& netlinkData,
                                     const std::string& nodeID, const std::string& labid) {
    polling_.handleWirelessInfoDumpMessage(senderID, netlinkData, nodeID, labid);
  }
  void monitorDatabaseChanges() { polling_.monitorDatabaseChanges(); }
  void updateAllClientCoordinates() { polling_.updateAllClientCoordinates(); }
  // Discovery (discovery.hpp).
  void scanExistingSockets() { discovery_.scanExistingSockets(); }
  void monitorFilesystem() { discovery_.monitorFilesystem(); }
  void connectToSocket(const std::string& path) { discovery_.connectToSocket(path); }
  void handleSocketRemoval(const std::string& path) { discovery_.handleSocketRemoval(path); }
  // The interface events towards the web server (zephrin/events).
  void maintainWebsocketConnection() { webEvents->maintainWebsocketConnection(); }
  void runPeriodicWirelessInterfaceBroadcast() { webEvents->runPeriodicWirelessInterfaceBroadcast(); }
  void checkAndNotifyInterfaceChanges() { webEvents->checkAndNotifyInterfaceChanges(); }
  void notifyWirelessInterfaceDeleted(const std::string& labID, const std::string& nodeID) {
    webEvents->notifyWirelessInterfaceDeleted(labID, nodeID);
  }

  const common::ContextPtr ctx;  // the server's root context; Stop cancels it
  common::TaskGroup tasks;

  // `wirelessInfoByNode` and `nodeIdToLabId` under `wirelessInfoMutex`.
  wireless::WirelessState wirelessState;
  // `labFrequencyData` under `frequencyMutex`.
  wireless::FrequencyTable frequencyStats;
  mac::MACManager macManager;
  pathloss::PacketLossModel packetLossModel;
  std::unique_ptr<capture::PCAPManager> pcapManager;
  // None without a database. Opened by the constructor, before any task
  // starts; Stop closes it, after which its lookups answer "not found".
  std::unique_ptr<database::DatabaseManager> dbManager;
  // The interface events towards the web server: the connection, its
  // queue and the interface state the change check last saw
  // (`previousInterfaceState`, `interfaceStateMutex`, `wsConn`, `wsMutex`).
  // Reads `WEBSERVER_URL` once.
  std::unique_ptr<events::WebserverEvents> webEvents;

  // The parts, made in this order (each may use those above it).
  Registry registry_;
  FramePath frames_;
  Polling polling_;
  Sessions sessions_;
  Discovery discovery_;

  std::once_flag stopOnce;
  common::ReadySignal stopped;
};

// The database file the program uses: the controller's, or the test
// database when the path the program was started by contains "test".
std::string chooseDatabasePath(const std::string& argv0);

}  // namespace zephrin::server
