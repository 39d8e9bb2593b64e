/*
 * Keeps each node's latest wireless report and its lab in two maps behind one shared mutex, with
 * writers locking exclusively and readers sharing it. Store and Forget change both maps together,
 * so lookups by report and by lab agree. Readers get shared pointers or copied maps.
 */
#include "zephrin/wireless/wireless_state.hpp"

#include <mutex>

namespace zephrin::wireless {

bool WirelessState::Store(const std::string& nodeID, const std::string& labid, types::WirelessInfoDump dump,
                          const common::Context* session) {
  // Building the shared report before locking keeps the allocation out of the exclusive section.
  auto report = std::make_shared<const types::WirelessInfoDump>(std::move(dump));
  std::unique_lock lock(wirelessInfoMutex);
  if (session && session->Done()) return false;
  wirelessInfoByNode[nodeID] = std::move(report);
  nodeIDToLabID[nodeID] = labid;
  return true;
}

void WirelessState::Forget(const std::string& nodeID) {
  std::unique_lock lock(wirelessInfoMutex);
  wirelessInfoByNode.erase(nodeID);
  nodeIDToLabID.erase(nodeID);
}

WirelessState::Report WirelessState::Get(const std::string& nodeID) const {
  std::shared_lock lock(wirelessInfoMutex);
  auto it = wirelessInfoByNode.find(nodeID);
  // An unknown node yields a null Report rather than an error.
  return it == wirelessInfoByNode.end() ? nullptr : it->second;
}

std::optional<std::string> WirelessState::LabOf(const std::string& nodeID) const {
  std::shared_lock lock(wirelessInfoMutex);
  auto it = nodeIDToLabID.find(nodeID);
  if (it == nodeIDToLabID.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, WirelessState::Report> WirelessState::Snapshot() const {
  std::shared_lock lock(wirelessInfoMutex);
  // Copies only the map of pointers; the reports themselves stay shared.
  return wirelessInfoByNode;
}

std::map<std::string, WirelessState::Report> WirelessState::ForLab(const std::string& labid) const {
  std::shared_lock lock(wirelessInfoMutex);
  std::map<std::string, Report> out;
  // Scans every recorded node, so cost grows with all nodes, not just those in the lab.
  for (const auto& [node, lab] : nodeIDToLabID) {
    if (lab != labid) continue;
    if (auto it = wirelessInfoByNode.find(node); it != wirelessInfoByNode.end()) out.emplace(node, it->second);
  }
  return out;
}

size_t WirelessState::Count() const {
  std::shared_lock lock(wirelessInfoMutex);
  return wirelessInfoByNode.size();
}

}  // namespace zephrin::wireless
