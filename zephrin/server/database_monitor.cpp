// The node positions of the connected sessions, refreshed from the node
// database every 10 s; the interface change check runs in the same beat.
#include <mutex>

#include "common/core/ticker.hpp"
#include "zephrin/server/fabric_server.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::server {

void FabricServer::monitorDatabaseChanges() {
  ZLOG_INFO("Starting periodic coordinate monitoring and interface change detection...");
  ZLOG_INFO("Initial state: {} nodes with wireless interfaces", wirelessState.Count());
  // Runs until the server's context ends. (Testing the running flag once at
  // the start would stop the refresh for good whenever discovery happened to
  // start more than 100 ms after the server.)
  common::Ticker ticker(kDatabaseMonitorInterval);
  while (ticker.Wait(*ctx)) {
    ZLOG_V(5, "Periodic coordinate check...");
    updateAllClientCoordinates();
    checkAndNotifyInterfaceChanges();
  }
  ZLOG_INFO("Database monitoring stopped");
}

void FabricServer::updateAllClientCoordinates() {
  ZLOG_V(5, "Starting coordinate update for all clients...");
  const auto sessions = Sessions();
  ZLOG_V(5, "Updating coordinates for {} connected clients", sessions.size());
  for (const auto& c : sessions) {
    auto pos = dbManager ? dbManager->getNodeCoordinatesFromDB(c->nodeID) : std::nullopt;
    if (!pos) {
      ZLOG_V(1, "No coordinates found in DB for client {} ({})", c->id, c->nodeID);
      continue;
    }
    double oldX, oldY;
    {
      std::unique_lock lock(c->mutex);
      oldX = c->X;
      oldY = c->Y;
      c->X = pos->x;
      c->Y = pos->y;
      c->publishPosition();
    }
    ZLOG_V(5, "Updated coordinates for client {} ({}): ({:.2f}, {:.2f}) -> ({:.2f}, {:.2f})", c->id, c->nodeID, oldX,
           oldY, pos->x, pos->y);
  }
}

}  // namespace zephrin::server
