// The simulator's state and its tasks: the registry of radio-side sessions,
// the wireless state per node, the per-frequency statistics, the capture
// sessions and the MAC registry. One per process, made by NewFabricServer.
//
// Locks: docs/ARCHITECTURE.md ("Locks") holds the one list of the nestings
// allowed; what each lock guards is written beside its fields.
//
// Tasks (all counted in `tasks`, so the program can wait for them after
// Stop): the discovery's scan, watcher loop and dial workers, and per radio-side session
// its session task, its forwarding task (counted in the session's `wg`) and
// its first wireless poll, the capture multiplexer's connection task and its
// stream readers, and each capture session's task. The session's connection
// has its own reader and worker threads, joined by the session task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/core/channel.hpp"
#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/core/task_group.hpp"
#include "common/http/handler.hpp"
#include "common/http/router.hpp"
#include "zephrin/api/state.hpp"
#include "zephrin/events/webserver_events.hpp"
#include "zephrin/capture/pcap_manager.hpp"
#include "zephrin/database/database_manager.hpp"
#include "zephrin/mac/mac_manager.hpp"
#include "zephrin/pathloss/packet_loss_model.hpp"
#include "zephrin/rpc/jsonrpc_conn.hpp"
#include "zephrin/server/client_connection.hpp"
#include "zephrin/server/fs_watcher.hpp"
#include "zephrin/server/path_queues.hpp"
#include "zephrin/types/wireless.hpp"
#include "zephrin/wireless/frequency_stats.hpp"
#include "zephrin/wireless/wireless_state.hpp"

namespace zephrin::server {

inline constexpr const char* kDefaultDiscoveryDir = "/var/local/fenwold2/wireless";
inline constexpr const char* kDefaultListen = "[::1]:8009";
inline constexpr const char* kControllerDB = "/var/local/fenwold2/config/controller.db";
inline constexpr const char* kTestDB = "/tmp/zephrin_test.db";
// The lab controller, which receives the capture streams.
inline constexpr const char* kControllerAddress = "localhost:443";

// One shared copy of each lab id text. Never forgets a text.
class stringInterner {
 public:
  std::shared_ptr<const std::string> Intern(const std::string& s);

 private:
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> intern;  // guarded by mu
};

// The time limit of one "injectFrame" call.
inline constexpr auto kInjectFrameTimeout = std::chrono::seconds(5);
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
// The periods of the wireless polling and of the database monitoring.
inline constexpr auto kWirelessPollInterval = std::chrono::seconds(10);
inline constexpr auto kDatabaseMonitorInterval = std::chrono::seconds(10);

// Whether an "injectFrame" failure is its time limit running out, after
// which the receiver stays active.
bool isTemporaryInjectFrameError(const common::Error& err);

class FabricServer {
 public:
  // Never fails: a database that cannot be opened is logged and left out.
  static std::unique_ptr<FabricServer> NewFabricServer(const std::string& discoveryDir,
                                                       const std::string& databasePath);
  ~FabricServer();
  FabricServer(const FabricServer&) = delete;
  FabricServer& operator=(const FabricServer&) = delete;

  // Creates and watches the discovery directory, dials the sockets already
  // there and those that appear, and waits until the server's context is
  // cancelled (then none). A set-up failure comes back at once.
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
  // The API router (zephrin/api) over this server's state.
  common::http::Router apiRoutes();

  capture::PCAPManager& pcap() { return *pcapManager; }
  const common::ContextPtr& RootContext() const { return ctx; }
  mac::MACManager& MACRegistry() { return macManager; }
  pathloss::PacketLossModel& Model() { return packetLossModel; }
  wireless::WirelessState& Wireless() { return wirelessState; }
  wireless::FrequencyTable& Frequencies() { return frequencyStats; }

  // --- Radio-side sessions -------------------------------------------------
  // The session task of one dialled socket; returns when the session has
  // ended and its clean-up is done. Takes ownership of `fd`.
  void handleClient(int fd, const std::string& socketPath, const std::string& nodeID,
                    std::shared_ptr<const std::string> labid);
  // The JSON-RPC methods served to one session.
  rpc::Reply dispatch(ClientConnection& client, const rpc::Request& req);

  // --- The frame path and the wireless state ---------------------------------
  // The frame fan-out of one "sendFrame"; never waits for a receiver.
  void handleHwsimFrame(int64_t senderID, std::shared_ptr<const std::vector<uint8_t>> message,
                        const std::string& senderNodeID);
  // A session's forwarding task: forwards the frames of its queue one at a
  // time, with the session's connection reader (see FrameQueue).
  void clientFrameForwarder(const std::shared_ptr<ClientConnection>& client);
  // Forwards one queued frame: writes its "injectFrame" call (waiting to
  // write only with `mayWait`); the call's end goes on with the next frame.
  enum class Forwarded {
    Started,  // the call is on its way
    Done,     // the frame was dropped, or its call failed at once
    Busy,     // not `mayWait`, and the call could not be written at once: nothing done
  };
  Forwarded processFrameForwardRequest(ClientConnection& client, const FrameForwardRequest& req, bool mayWait);
  // One "getWirelessInfo" poll of a session (at most one at a time per
  // session); the first success raises the session's readiness. A poll that
  // completes after its session ended stores nothing.
  void pollClientWirelessInfo(const std::shared_ptr<ClientConnection>& client);
  // Starts one poll task per active session.
  void pollAllClientsWirelessInfo();
  void startWirelessPolling();
  void startFrequencyCleanup();
  // Decodes a "wirelessDump" push and keeps it as the node's state (not
  // once `session`, when given, has ended).
  void handleWirelessInfoDumpMessage(int64_t senderID, const std::vector<uint8_t>& netlinkData,
                                     const std::string& nodeID, const std::string& labid,
                                     const common::Context* session = nullptr);
  // Forgets the node's wireless state and frequency statistics.
  void forgetNodeWirelessState(const std::string& nodeID);
  // The DELETED interface event towards the web server; never waits.
  void notifyWirelessInterfaceDeleted(const std::string& labID, const std::string& nodeID);
  // The web-server connection keeper and the UPDATED broadcast, tasks from
  // construction until the server's context ends.
  void maintainWebsocketConnection();
  void runPeriodicWirelessInterfaceBroadcast();
  // Every 10 s until the server's context ends: the node positions from the
  // database, then the interface change check.
  void monitorDatabaseChanges();
  void updateAllClientCoordinates();
  // The interface change check: the ADDED and MODIFIED interface events.
  void checkAndNotifyInterfaceChanges();

  // Calls on a session's radio side.
  common::Result<boost::json::value> callGetWirelessInfo(ClientConnection& client);

  // --- Discovery -------------------------------------------------------------
  void scanExistingSockets();
  void monitorFilesystem();
  void connectToSocket(const std::string& path);
  void handleSocketRemoval(const std::string& path);
  // Queues the dial of `path` without a pause, behind what its queue holds.
  void dialSoon(const std::string& path);

  // Sessions, for queries: a copy of the registry.
  std::vector<std::shared_ptr<ClientConnection>> Sessions();
  // The same as the HTTP API shows them, each read under its own lock.
  std::vector<api::SessionView> sessionViews();

 private:
  FabricServer(std::string discoveryDir, std::string databasePath);

  // The forwarding of a receiver's frames from `first` on, for as long as
  // frames are queued and each is dropped or started.
  void forwardFrames(ClientConnection& client, FrameForwardRequest first, bool mayWait);
  // The end of the injection under way (`err` none: the radio side
  // answered), wherever it is seen: the failure rules or the live feed, then
  // the next frame.
  void injectionEnded(ClientConnection& client, const common::Error& err);
  // An injection that failed: logged, and the receiver made inactive unless
  // the failure is the time limit.
  void injectionFailed(ClientConnection& client, const common::Error& err);

  // Adds a directory to the watcher; "watcher closed" once Stop closed it.
  common::Error watchDirectory(const std::string& dir);

  const std::string discoveryDir;
  std::map<int64_t, std::shared_ptr<ClientConnection>> clients;  // guarded by mutex
  std::shared_mutex mutex;  // the registry lock
  // The sessions of `clients` as one shared list, made again whenever the
  // registry changes (guarded by mutex): the fan-out takes one reference to
  // it per frame instead of one to each receiver, which keeps them alive
  // until it has queued the frame.
  using SessionList = std::vector<std::shared_ptr<ClientConnection>>;
  std::shared_ptr<const SessionList> sessionList = std::make_shared<const SessionList>();
  void registryChanged();  // with mutex held for writing
  std::atomic<bool> running{false};
  int64_t nextID = 1;                    // guarded by mutex
  std::mutex watcherMutex;               // guards `watcher` against Stop closing it
  std::shared_ptr<FsWatcher> watcher;    // made by the discovery set-up
  std::set<std::string> discoveredSockets;  // guarded by mutex
  // The discovery's dials and removals, one queue per socket path.
  PathQueues socketWork;
  const common::ContextPtr ctx;          // the server's root context; Stop cancels it

  // `wirelessInfoByNode` and `nodeIdToLabId` under `wirelessInfoMutex`.
  wireless::WirelessState wirelessState;

  std::unique_ptr<capture::PCAPManager> pcapManager;
  // None without a database. Set once before any task starts; Stop closes
  // it, after which its lookups answer "not found".
  std::unique_ptr<database::DatabaseManager> dbManager;

  // `labFrequencyData` under `frequencyMutex`.
  wireless::FrequencyTable frequencyStats;

  mac::MACManager macManager;
  pathloss::PacketLossModel packetLossModel;
  stringInterner labidInterner;

  // The interface events towards the web server: the connection, its
  // queue and the interface state the change check last saw
  // (`previousInterfaceState`, `interfaceStateMutex`, `wsConn`, `wsMutex`).
  // Made by NewFabricServer, which reads `WEBSERVER_URL` once.
  std::unique_ptr<events::WebserverEvents> webEvents;

  common::TaskGroup tasks;
  std::once_flag stopOnce;
  ReadySignal stopped;
};

// Whether `path` ends with ".sock" (and has at least 5 characters) and names
// a socket, following symbolic links.
bool isSocketFile(const std::string& path);

// The lab id and the node id of a socket path under the discovery
// directory: ".../<lab>/<node>.sock", or lab "default" for a socket directly
// in the directory.
struct SocketIds {
  std::string labid;
  std::string nodeID;
};
SocketIds deriveSocketIds(const std::string& discoveryDir, const std::string& path);

// The database file the program uses: the controller's, or the test
// database when the path the program was started by contains "test".
std::string chooseDatabasePath(const std::string& argv0);

}  // namespace zephrin::server
