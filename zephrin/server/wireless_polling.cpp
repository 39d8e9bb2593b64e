// The wireless state of the nodes: polled from every radio side at the start
// of its session and every 10 s, and pushed by the radio side as dumps. The
// first successful poll of a session makes it ready to receive frames. The
// frequency statistics' clean-up runs on the same kind of beat.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/core/ticker.hpp"
#include "common/json/reader.hpp"
#include "zephrin/server/polling.hpp"
#include "zephrin/server/session.hpp"
#include "zephrin/util/log.hpp"
#include "zephrin/wireless/wireless_dump.hpp"
#include "zephrin/wireless/wireless_json.hpp"

namespace zephrin::server {

Polling::Polling(common::ContextPtr ctx, common::TaskGroup& tasks, const Registry& registry,
                 wireless::WirelessState& wireless, wireless::FrequencyTable& frequencies, database::DatabaseManager* db,
                 events::WebserverEvents& events)
    : ctx_(std::move(ctx)),
      tasks_(tasks),
      registry_(registry),
      wirelessState_(wireless),
      frequencyStats_(frequencies),
      db_(db),
      events_(events) {}

void Polling::startWirelessPolling() {
  tasks_.Go("wireless-poll", [this] {
    common::Ticker ticker(kWirelessPollInterval);
    while (ticker.Wait(*ctx_)) pollAllClientsWirelessInfo();
  });
}

void Polling::pollAllClientsWirelessInfo() {
  // The flag is read without the session's lock, as the fan-out does: an
  // injection failing meanwhile stops its frames, and its poll finds it
  // inactive.
  std::vector<std::shared_ptr<ClientConnection>> active;
  const auto sessions = registry_.Snapshot();
  for (const auto& c : *sessions)
    if (c->active.load()) active.push_back(c);
  // A poll without a thread now is skipped: its session stays as it is and
  // is polled again at the next tick. The others are still tried, so that
  // threads freed meanwhile serve whoever comes next.
  size_t skipped = 0;
  std::string firstErr;
  for (auto& c : active) {
    std::string err = tasks_.TryGo("poll " + c->nodeID, [this, c] { pollClientWirelessInfo(c); });
    if (err.empty()) continue;
    if (skipped++ == 0) firstErr = std::move(err);
  }
  if (skipped > 0)
    ZLOG_ERROR("Skipping the wireless poll of {} of {} clients at this tick: {}", skipped, active.size(), firstErr);
}

void Polling::pollClientWirelessInfo(const std::shared_ptr<ClientConnection>& client) {
  {
    std::shared_lock lock(client->mutex);
    if (!client->active || !client->rpcConn) return;
  }
  // One poll per session at a time: a radio side that does not answer
  // would otherwise collect a waiting call every 10 s.
  if (client->pollInFlight.exchange(true)) {
    ZLOG_V(2, "Client {} ({}): previous getWirelessInfo call still waiting, skipping this poll", client->id,
           client->nodeID);
    return;
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{client->pollInFlight};

  auto result = callGetWirelessInfo(*client);
  common::Result<types::WirelessInfoDump> dump =
      result ? wireless::DecodeWirelessInfoDump(*result) : common::Result<types::WirelessInfoDump>(result.error());
  if (!dump) {
    ZLOG_ERROR("Error calling getWirelessInfo RPC on client {} ({}): {}", client->id, client->nodeID, dump.error());
    return;
  }
  for (auto& iface : dump->Interfaces)
    for (auto& st : iface.Stations) st.NodeID = client->nodeID;
  // What the lines below say, taken before the report is handed over.
  const size_t interfaces = dump->Interfaces.size();
  std::vector<std::string> interfaceLines;
  if (common::log::leveled::V(2)) {
    for (const auto& iface : dump->Interfaces)
      interfaceLines.push_back(fmt::format("Client {} ({}): Interface {} ({}) - {} stations", client->id,
                                           client->nodeID, iface.Name, iface.SSID, iface.Stations.size()));
  }
  // Stored before the radio counts as ready and before the lines: a frame
  // forwarded from then on is decided by this report. A poll that completes
  // after its session ended must not bring the node's state back after the
  // clean-up forgot it.
  const bool stored = wirelessState_.Store(client->nodeID, client->labid, std::move(*dump), client->ctx.get());
  client->wirelessReadyCh.Raise();
  ZLOG_V(5, "Received wireless info from client {} ({}): {} interfaces", client->id, client->nodeID, interfaces);
  for (const auto& line : interfaceLines) ZLOG_V(2, "{}", line);
  if (!stored)
    ZLOG_V(2, "Client {} ({}): session ended before its wireless info arrived, not stored", client->id,
           client->nodeID);
}

void Polling::handleWirelessInfoDumpMessage(int64_t senderID, const std::vector<uint8_t>& netlinkData,
                                                 const std::string& nodeID, const std::string& labid,
                                                 const common::Context* session) {
  auto interfaces = wireless::decodeWirelessDump(senderID, netlinkData, nodeID, types::Timestamp::Now());
  if (!interfaces) return;
  types::WirelessInfoDump dump;
  dump.InterfacesPresent = true;
  dump.Interfaces = std::move(*interfaces);
  wirelessState_.Store(nodeID, labid, std::move(dump), session);
}

void Polling::startFrequencyCleanup() {
  tasks_.Go("frequency-cleanup", [this] {
    common::Ticker ticker(wireless::kFrequencyCleanupInterval);
    while (ticker.Wait(*ctx_)) frequencyStats_.cleanupOldFrequencyData();
  });
}

void Polling::forgetNodeWirelessState(const std::string& nodeID) {
  wirelessState_.Forget(nodeID);
  frequencyStats_.Forget(nodeID);
}

}  // namespace zephrin::server
