// The periodic work on the sessions and the wireless state: the wireless
// poll of every session (and each session's first poll), the wireless dumps
// a radio side pushes, the frequency statistics' clean-up, and the database
// monitor (the node positions, then the interface change check).
//
// Intervals: the poll every 10 s (each "getWirelessInfo" with a 10 s
// limit, one call at a time per session), the clean-up every 10 s
// (kFrequencyCleanupInterval), the database monitor every 10 s from 100 ms
// after the server's start. Each loop is beaten by a common::Ticker: ticks
// keep their phase, and a round that outlasts ticks is followed by one round
// at once, never by several back to back.
//
// Threads: one task per loop ("wireless-poll", "frequency-cleanup",
// "db-monitor"), all counted in the server's task group and ended by its
// context; at each poll tick one task per active session ("poll <node id>"),
// and one for each session's first poll. A wireless dump is taken in on the
// pushing session's connection worker.
//
// Locks: none of its own (a session's poll in flight is an atomic flag).
// It takes the registry's list and lets go of the registry lock before it
// polls or queries; a session's lock only to write its position; the
// database is queried with no lock of the server held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/task_group.hpp"
#include "zephrin/database/database_manager.hpp"
#include "zephrin/events/webserver_events.hpp"
#include "zephrin/server/client_connection.hpp"
#include "zephrin/server/registry.hpp"
#include "zephrin/wireless/frequency_stats.hpp"
#include "zephrin/wireless/wireless_state.hpp"

namespace zephrin::server {

// The periods of the wireless polling and of the database monitoring.
inline constexpr auto kWirelessPollInterval = std::chrono::seconds(10);
inline constexpr auto kDatabaseMonitorInterval = std::chrono::seconds(10);
// The pause between the server's start and the database monitor's start.
inline constexpr auto kDatabaseMonitorDelay = std::chrono::milliseconds(100);

class Polling {
 public:
  // `ctx` is the server's; every reference must outlive the polling. `db`
  // is none without a node database.
  Polling(common::ContextPtr ctx, common::TaskGroup& tasks, const Registry& registry, wireless::WirelessState& wireless,
          wireless::FrequencyTable& frequencies, database::DatabaseManager* db, events::WebserverEvents& events);
  Polling(const Polling&) = delete;
  Polling& operator=(const Polling&) = delete;

  // The loops, each started as a task; a thread that cannot start throws
  // std::system_error (they are start-up tasks).
  void startWirelessPolling();
  void startFrequencyCleanup();
  // Starts nothing without a node database.
  void startDatabaseMonitor();

  // One "getWirelessInfo" poll of a session (at most one at a time per
  // session); the first success raises the session's readiness. A poll that
  // completes after its session ended stores nothing.
  void pollClientWirelessInfo(const std::shared_ptr<ClientConnection>& client);
  // Starts one poll task per active session.
  void pollAllClientsWirelessInfo();
  // Decodes a "wirelessDump" push and keeps it as the node's state (not
  // once `session`, when given, has ended).
  void handleWirelessInfoDumpMessage(int64_t senderID, const std::vector<uint8_t>& netlinkData,
                                     const std::string& nodeID, const std::string& labid,
                                     const common::Context* session = nullptr);
  // Forgets the node's wireless state and frequency statistics.
  void forgetNodeWirelessState(const std::string& nodeID);

  // Every 10 s until the server's context ends: the node positions from the
  // database, then the interface change check.
  void monitorDatabaseChanges();
  void updateAllClientCoordinates();

 private:
  const common::ContextPtr ctx_;
  common::TaskGroup& tasks_;
  const Registry& registry_;
  wireless::WirelessState& wirelessState_;
  wireless::FrequencyTable& frequencyStats_;
  database::DatabaseManager* const db_;
  events::WebserverEvents& events_;
};

}  // namespace zephrin::server
