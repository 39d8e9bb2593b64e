/*
 * Builds the simulator's server and runs its life: the constructor makes the shared state and then
 * the parts in member order, NewFabricServer starts the first background tasks, and
 * startUDSDiscovery starts discovery, wireless polling and frequency clean-up and then blocks.
 * Stop tears things down once, in a fixed order, and then raises `stopped` for WaitStopped. The
 * HTTP API is built over the same state, and session rows are read from a registry snapshot.
 */
#include "zephrin/server/fabric_server.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/http/router.hpp"
#include "zephrin/api/routes.hpp"
#include "zephrin/capture/pcap_handlers.hpp"
#include "zephrin/feed/rpcap_feed.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::server {

namespace {

// The node database, or none (logged) when it cannot be opened.
std::unique_ptr<database::DatabaseManager> openDatabase(const std::string& path) {
  auto db = database::DatabaseManager::NewDatabaseManager(path);
  if (db) return std::move(*db);
  // On failure the server runs with a null dbManager, and the parts are handed that null through
  // dbManager.get().
  ZLOG_ERROR("Failed to initialize database manager: {}", db.error());
  ZLOG_WARNING("Continuing without database - all nodes will use default coordinates (0,0)");
  return nullptr;
}

std::string webserverURL() {
  const char* url = std::getenv("WEBSERVER_URL");
  // An unset or empty variable both fall back to the default URL.
  return url && *url ? url : "https://localhost:443";
}

}  // namespace

std::string chooseDatabasePath(const std::string& argv0) {
  // Any occurrence counts, so "/usr/bin/zephrin_test" picks kTestDB, and so does
  // "/home/tester/zephrin".
  return argv0.find("test") != std::string::npos ? kTestDB : kControllerDB;
}

// The members are built in declaration order, not in the order written here. The callback handed
// to sessions_ refers to discovery_, which is built after sessions_, so it must not be called
// before this constructor returns.
FabricServer::FabricServer(std::string dir, const std::string& databasePath)
    : ctx(common::Context::WithCancel(common::Context::Background())),
      // The controller's certificate is always verified (wss on port 443).
      pcapManager(std::make_unique<capture::PCAPManager>(std::make_shared<capture::PCAPmux>(ctx, kControllerAddress, tasks),
                                                           tasks)),
      dbManager(openDatabase(databasePath)),
      webEvents(std::make_unique<events::WebserverEvents>(ctx, webserverURL(), wirelessState)),
      frames_(registry_, frequencyStats, wirelessState, packetLossModel, *pcapManager),
      polling_(ctx, tasks, registry_, wirelessState, frequencyStats, dbManager.get(), *webEvents),
      sessions_(ctx, tasks, registry_, frames_, polling_, dbManager.get(), macManager, *webEvents,
                [this](const std::string& path) { discovery_.forgetSocket(path); }),
      discovery_(std::move(dir), ctx, tasks, registry_, sessions_) {}

FabricServer::~FabricServer() = default;

std::unique_ptr<FabricServer> FabricServer::NewFabricServer(const std::string& discoveryDir,
                                                            const std::string& databasePath) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<FabricServer> s(new FabricServer(discoveryDir, databasePath));
  ZLOG_INFO("Webserver URL for events: {}", s->webEvents->WebserverURL());
  ZLOG_INFO("Starting websocket connection manager for UI events...");

  // Every task captures this raw pointer, so the server must outlive its tasks; the destructor is
  // only for after WaitTasks.
  FabricServer* raw = s.get();
  try {
    raw->tasks.Go("ws-keeper", [raw] { raw->maintainWebsocketConnection(); });
    raw->tasks.Go("ws-broadcast", [raw] { raw->runPeriodicWirelessInterfaceBroadcast(); });
    // The live feed's clients are served off the frame path, which only
    // hands each injection to the feed.
    raw->tasks.Go("rpcap-fanout", [raw] { feed::runRPcapFanout(*raw->ctx); });
    raw->polling_.startDatabaseMonitor();
  } catch (const std::system_error&) {
    // A task that cannot start fails the start-up; those already running
    // use the server, so it is left to the process's end.
    s.release();
    throw;
  }
  return s;
}

common::Error FabricServer::startUDSDiscovery() {
  // Discovery set-up errors come back unchanged, and polling is only started once discovery is
  // watching.
  if (auto err = discovery_.Start()) return err;
  try {
    startWirelessPolling();
    startFrequencyCleanup();
  } catch (const std::system_error& e) {
    return common::Errorf("failed to start socket discovery: {}", e.code().message());
  }

  // The predicate is always false and nothing notifies `cv`, so this returns only when `ctx` is
  // cancelled.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  ctx->CondWait(cv, lock, [] { return false; });
  return {};
}

void FabricServer::Stop() {
  // Stopping comes first, so the watcher loop takes no event once teardown begins. CloseWatcher
  // comes after the cancel and after the sessions are closed, and it ends the blocked loop. The
  // signal is raised last, so WaitStopped returns only after every step.
  std::call_once(stopOnce, [this] {
    discovery_.Stopping();
    ctx->Cancel();
    sessions_.CloseAll();
    discovery_.CloseWatcher();
    pcapManager->Shutdown();
    if (dbManager) dbManager->Close();
    ZLOG_INFO("FabricServer stopped.");
    stopped.Raise();
  });
}

void FabricServer::WaitStopped() {
  // The background context is never cancelled, so this waits with no time limit.
  auto never = common::Context::Background();
  stopped.Wait(*never);
}

// --- HTTP API ------------------------------------------------------------------------

std::vector<api::SessionView> FabricServer::sessionViews() {
  std::vector<api::SessionView> out;
  const auto sessions = registry_.Snapshot();
  for (const auto& c : *sessions) {
    // The shared lock lets each row hold one session's fields as they stood together.
    std::shared_lock lock(c->mutex);
    out.push_back({c->id, c->addr, c->lastSeen, c->active, c->nodeID, c->labid, c->X, c->Y});
  }
  return out;
}

common::http::Router FabricServer::apiRoutes() {
  api::State state;
  state.Sessions = [this] { return sessionViews(); };
  state.Wireless = &wirelessState;
  state.Frequencies = &frequencyStats;
  state.MACs = &macManager;
  state.Model = &packetLossModel;
  // The four lambdas share one handler object, which lives as long as the router keeps any of
  // them.
  auto pcap = std::make_shared<const capture::PCAPHandlers>(*pcapManager);
  api::FeedAndCaptureHandlers fc;
  fc.handleRPcapWebSocket = feed::handleRPcapWebSocket;
  fc.apiPCAPStart = [pcap](common::http::ResponseWriter& w, common::http::Request& r) { pcap->apiPCAPStart(w, r); };
  fc.apiPCAPStop = [pcap](common::http::ResponseWriter& w, common::http::Request& r) { pcap->apiPCAPStop(w, r); };
  fc.apiPCAPState = [pcap](common::http::ResponseWriter& w, common::http::Request& r) { pcap->apiPCAPState(w, r); };
  fc.downloadPCAP = [pcap](common::http::ResponseWriter& w, common::http::Request& r) { pcap->downloadPCAP(w, r); };
  return api::apiRoutes(std::make_shared<const api::Handlers>(std::move(state)), std::move(fc));
}

common::http::Handler FabricServer::NewRouter() { return api::NewRouter(apiRoutes()); }

}  // namespace zephrin::server
