// The four interface events and the change check. Every event is built from
// the stored state and queued while interfaceStateMutex is held, so the
// queue's order is the order in which the state was seen.
#include <mutex>
#include <set>

#include "common/core/ticker.hpp"
#include "common/json/writer.hpp"
#include "zephrin/events/connection.hpp"
#include "zephrin/events/webserver_events.hpp"
#include "zephrin/wireless/wireless_json.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::events {

namespace {

// Writes only the interface list, with the same writer call the event payload uses. The change
// check compares these texts byte for byte, so any difference in the written JSON counts as a
// change.
common::Result<std::string> interfacesText(const types::WirelessInfoDump& d) {
  common::json::Writer w;
  wireless::WriteWirelessInterfaces(w, d.Interfaces, d.InterfacesPresent);
  if (auto err = w.Err()) return err;
  return w.Take();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> WebserverEvents::getLabAndNodeIDForEvent(
    const std::string& nodeID) const {
  // With no recorded lab, callers queue nothing for the node.
  auto lab = wireless.LabOf(nodeID);
  if (!lab) return std::nullopt;
  return std::make_pair(std::move(*lab), nodeID);
}

void WebserverEvents::sendInterfaceEventToWebserver(const std::string& labID, const std::string& nodeID,
                                                     const char* event,
                                                     std::shared_ptr<const types::WirelessInfoDump> report) {
  // The shared_ptr copy keeps the connection alive while the event is queued, even if the
  // connection is cleared in the meantime.
  std::shared_ptr<Connection> conn;
  {
    std::shared_lock lock(wsMutex);
    conn = wsConn;
  }
  if (!conn) {
    ZLOG_WARNING("Websocket not connected, skipping interface event");
    return;
  }
  auto msg = BuildInterfaceEvent(labID, nodeID, event, std::move(report));
  if (!msg) {
    ZLOG_WARNING("Failed to marshal interfaces for node {}: {}", nodeID, msg.error());
    return;
  }
  ZLOG_INFO("Sending wireless interface event: lab={}, node={}, event={}, interfaces={}", labID, nodeID, event,
            msg->interfaces);
  // Queue returns without waiting. The outcome only chooses the log line, and a dropped event is
  // never retried.
  switch (conn->Queue(std::move(*msg))) {
    case Connection::Queued::Ok:
      break;
    case Connection::Queued::Full:
      ZLOG_WARNING("Websocket event queue full, dropping interface event");
      break;
    case Connection::Queued::Closed:
      ZLOG_WARNING("Websocket not connected, skipping interface event");
      break;
  }
}

void WebserverEvents::notifyWirelessInterfaceDeleted(const std::string& labID, const std::string& nodeID) {
  std::unique_lock lock(interfaceStateMutex);
  // Because the entry is erased, a later change check that still finds a report for this node
  // treats it as new and sends ADDED.
  previousInterfaceState.erase(nodeID);
  // The lab comes from the caller: the node's recorded lab is gone by now.
  sendInterfaceEventToWebserver(labID, nodeID, kDeleted, nullptr);
}

void WebserverEvents::checkAndNotifyInterfaceChanges() {
  // Held exclusively for the whole pass, so the comparison, the update of previousInterfaceState
  // and the queuing of each event cannot interleave with a removal or a broadcast.
  std::unique_lock lock(interfaceStateMutex);
  const auto reports = wireless.Snapshot();
  if (!reports.empty()) ZLOG_V(3, "Checking interface changes for {} nodes", reports.size());
  for (const auto& [node, report] : reports) {
    auto text = interfacesText(*report);
    if (!text) {
      ZLOG_WARNING("Failed to marshal interfaces for node {}: {}", node, text.error());
      continue;
    }
    auto it = previousInterfaceState.find(node);
    const char* event = nullptr;
    // Example: a node missing from previousInterfaceState gets ADDED. A node whose stored text
    // differs gets MODIFIED. Identical text leaves event null, and nothing is sent.
    if (it == previousInterfaceState.end())
      event = kAdded;
    else if (it->second != *text)
      event = kModified;
    if (!event) continue;
    ZLOG_INFO("Interface state changed for node {} (event: {}, interfaces: {})", node, event,
              report->Interfaces.size());
    // Stored before the send: a lost send is not repeated by the next check.
    previousInterfaceState[node] = std::move(*text);
    // The text is stored even when the node has no lab and nothing is sent. An unchanged report
    // then stays silent until it changes.
    if (auto ids = getLabAndNodeIDForEvent(node)) sendInterfaceEventToWebserver(ids->first, ids->second, event, report);
  }
  // Second pass: every stored node that is missing from this snapshot is erased and announced as
  // DELETED if its lab is still recorded.
  for (auto it = previousInterfaceState.begin(); it != previousInterfaceState.end();) {
    if (reports.count(it->first)) {
      ++it;
      continue;
    }
    // The key is copied because erase invalidates the iterator that refers to it.
    const std::string node = it->first;
    ZLOG_INFO("Interface deleted for node {}", node);
    it = previousInterfaceState.erase(it);
    if (auto ids = getLabAndNodeIDForEvent(node)) sendInterfaceEventToWebserver(ids->first, ids->second, kDeleted, nullptr);
  }
}

void WebserverEvents::broadcastWirelessInterfaceState() {
  // Shared: broadcasts do not exclude each other, only the removals and the
  // change check.
  std::shared_lock lock(interfaceStateMutex);
  // UPDATED goes to every node in the snapshot that has a lab, whether or not
  // previousInterfaceState has seen it.
  for (const auto& [node, report] : wireless.Snapshot()) {
    if (auto ids = getLabAndNodeIDForEvent(node)) sendInterfaceEventToWebserver(ids->first, ids->second, kUpdated, report);
  }
}

void WebserverEvents::runPeriodicWirelessInterfaceBroadcast() {
  common::Ticker ticker(periods.broadcast);
  while (ticker.Wait(*ctx)) broadcastWirelessInterfaceState();
  // Reached once Wait returns false. Each earlier tick ran exactly one broadcast pass.
  ZLOG_INFO("Stopping periodic wireless interface broadcast");
}

}  // namespace zephrin::events
