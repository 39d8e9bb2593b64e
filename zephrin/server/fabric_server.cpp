#include "zephrin/server/fabric_server.hpp"

#include <cstdlib>
#include <system_error>

#include "common/http/router.hpp"
#include "zephrin/api/routes.hpp"
#include "zephrin/capture/pcap_handlers.hpp"
#include "zephrin/feed/rpcap_feed.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::server {

// --- ReadySignal ---------------------------------------------------------------

void ReadySignal::Raise() {
  std::lock_guard<std::mutex> g(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool ReadySignal::Wait(common::Context& ctx) {
  if (Raised()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return ctx.CondWait(cv_, lock, [&] { return raised_.load(); });
}

// --- stringInterner --------------------------------------------------------------

std::shared_ptr<const std::string> stringInterner::Intern(const std::string& s) {
  {
    std::shared_lock lock(mu);
    if (auto it = intern.find(s); it != intern.end()) return it->second;
  }
  std::unique_lock lock(mu);
  // Another task may have stored it between the two locks.
  if (auto it = intern.find(s); it != intern.end()) return it->second;
  auto shared = std::make_shared<const std::string>(s);
  intern.emplace(s, shared);
  return shared;
}

// --- Construction and stop ---------------------------------------------------------

std::string chooseDatabasePath(const std::string& argv0) {
  return argv0.find("test") != std::string::npos ? kTestDB : kControllerDB;
}

FabricServer::FabricServer(std::string dir, std::string)
    : discoveryDir(std::move(dir)), ctx(common::Context::WithCancel(common::Context::Background())) {}

FabricServer::~FabricServer() = default;

std::unique_ptr<FabricServer> FabricServer::NewFabricServer(const std::string& discoveryDir,
                                                            const std::string& databasePath) {
  std::unique_ptr<FabricServer> s(new FabricServer(discoveryDir, databasePath));
  // The controller's certificate is always verified (wss on port 443).
  auto mux = std::make_shared<capture::PCAPmux>(s->ctx, kControllerAddress, s->tasks);

  auto db = database::DatabaseManager::NewDatabaseManager(databasePath);
  if (db) {
    s->dbManager = std::move(*db);
  } else {
    ZLOG_ERROR("Failed to initialize database manager: {}", db.error());
    ZLOG_WARNING("Continuing without database - all nodes will use default coordinates (0,0)");
  }
  s->pcapManager = std::make_unique<capture::PCAPManager>(std::move(mux), s->tasks);

  const char* url = std::getenv("WEBSERVER_URL");
  s->webEvents = std::make_unique<events::WebserverEvents>(s->ctx, url && *url ? url : "https://localhost:443",
                                                           s->wirelessState);
  ZLOG_INFO("Webserver URL for events: {}", s->webEvents->WebserverURL());
  ZLOG_INFO("Starting websocket connection manager for UI events...");

  FabricServer* raw = s.get();
  try {
    raw->tasks.Go("ws-keeper", [raw] { raw->maintainWebsocketConnection(); });
    raw->tasks.Go("ws-broadcast", [raw] { raw->runPeriodicWirelessInterfaceBroadcast(); });
    if (raw->dbManager) {
      raw->tasks.Go("db-monitor", [raw] {
        if (raw->ctx->Sleep(std::chrono::milliseconds(100))) raw->monitorDatabaseChanges();
      });
    }
  } catch (const std::system_error&) {
    // A task that cannot start fails the start-up; those already running
    // use the server, so it is left to the process's end.
    s.release();
    throw;
  }
  return s;
}

void FabricServer::Stop() {
  std::call_once(stopOnce, [this] {
    running = false;
    ctx->Cancel();

    std::vector<std::shared_ptr<ClientConnection>> sessions;
    {
      std::unique_lock lock(mutex);
      for (auto& [id, c] : clients) sessions.push_back(c);
    }
    // Cancelling the server's context has ended every session's forwarding
    // task and waits (their contexts are its children).
    for (auto& c : sessions) {
      std::shared_ptr<rpc::Conn> conn;
      {
        std::shared_lock lock(c->mutex);
        conn = c->rpcConn;
      }
      // Each session task runs its own clean-up once its connection ends.
      if (conn) conn->Close();
    }
    {
      std::lock_guard<std::mutex> g(watcherMutex);
      if (watcher) watcher->Close();  // also ends the watcher loop
    }
    pcapManager->Shutdown();
    if (dbManager) dbManager->Close();
    ZLOG_INFO("FabricServer stopped.");
    stopped.Raise();
  });
}

void FabricServer::WaitStopped() {
  auto never = common::Context::Background();
  stopped.Wait(*never);
}

void FabricServer::registryChanged() {
  auto list = std::make_shared<SessionList>();
  list->reserve(clients.size());
  for (const auto& [id, c] : clients) list->push_back(c);
  sessionList = std::move(list);
}

std::vector<std::shared_ptr<ClientConnection>> FabricServer::Sessions() {
  std::shared_lock lock(mutex);
  std::vector<std::shared_ptr<ClientConnection>> out;
  out.reserve(clients.size());
  for (auto& [id, c] : clients) out.push_back(c);
  return out;
}

// --- HTTP API ------------------------------------------------------------------------

std::vector<api::SessionView> FabricServer::sessionViews() {
  std::vector<api::SessionView> out;
  for (const auto& c : Sessions()) {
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

// --- Web-server events ----------------------------------------------------------------

void FabricServer::notifyWirelessInterfaceDeleted(const std::string& labID, const std::string& nodeID) {
  webEvents->notifyWirelessInterfaceDeleted(labID, nodeID);
}

void FabricServer::maintainWebsocketConnection() { webEvents->maintainWebsocketConnection(); }

void FabricServer::runPeriodicWirelessInterfaceBroadcast() { webEvents->runPeriodicWirelessInterfaceBroadcast(); }

void FabricServer::checkAndNotifyInterfaceChanges() { webEvents->checkAndNotifyInterfaceChanges(); }

}  // namespace zephrin::server
