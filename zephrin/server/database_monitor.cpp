// The node positions of the connected sessions, refreshed from the node
// database every 10 s; the interface change check runs in the same beat.
#include <mutex>

#include "common/core/ticker.hpp"
#include "zephrin/server/polling.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::server {

void Polling::startDatabaseMonitor() {
  if (!db_) return;  // without a database there are no positions to refresh
  tasks_.Go("db-monitor", [this] {
    if (ctx_->Sleep(kDatabaseMonitorDelay)) monitorDatabaseChanges();
  });
}

void Polling::monitorDatabaseChanges() {
  ZLOG_INFO("Starting periodic coordinate monitoring and interface change detection...");
  ZLOG_INFO("Initial state: {} nodes with wireless interfaces", wirelessState_.Count());
  // Runs until the server's context ends. (Testing the running flag once at
  // the start would stop the refresh for good whenever discovery happened to
  // start more than 100 ms after the server.)
  common::Ticker ticker(kDatabaseMonitorInterval);
  while (ticker.Wait(*ctx_)) {
    ZLOG_V(5, "Periodic coordinate check...");
    updateAllClientCoordinates();
    events_.checkAndNotifyInterfaceChanges();
  }
  ZLOG_INFO("Database monitoring stopped");
}

void Polling::updateAllClientCoordinates() {
  ZLOG_V(5, "Starting coordinate update for all clients...");
  // The queries run with no lock of the server held: the list keeps the
  // sessions, and each position is written under its session's lock alone.
  const auto sessions = registry_.Snapshot();
  ZLOG_V(5, "Updating coordinates for {} connected clients", sessions->size());
  for (const auto& c : *sessions) {
    auto pos = db_ ? db_->getNodeCoordinatesFromDB(c->nodeID) : std::nullopt;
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
