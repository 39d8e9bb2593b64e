#include "zephrin/wireless/wireless_state.hpp"

#include <mutex>

namespace zephrin::wireless {

bool WirelessState::Store(const std::string& nodeid, const std::string& labid, types::WirelessInfoDump dump,
                          const common::Context* session) {
  auto report = std::make_shared<const types::WirelessInfoDump>(std::move(dump));
  std::unique_lock lock(wirelessInfoMutex);
  if (session && session->Done()) return false;
  wirelessInfoByNode[nodeid] = std::move(report);
  nodeIdToLabId[nodeid] = labid;
  return true;
}

void WirelessState::Forget(const std::string& nodeid) {
  std::unique_lock lock(wirelessInfoMutex);
  wirelessInfoByNode.erase(nodeid);
  nodeIdToLabId.erase(nodeid);
}

WirelessState::Report WirelessState::Get(const std::string& nodeid) const {
  std::shared_lock lock(wirelessInfoMutex);
  auto it = wirelessInfoByNode.find(nodeid);
  return it == wirelessInfoByNode.end() ? nullptr : it->second;
}

std::optional<std::string> WirelessState::LabOf(const std::string& nodeid) const {
  std::shared_lock lock(wirelessInfoMutex);
  auto it = nodeIdToLabId.find(nodeid);
  if (it == nodeIdToLabId.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, WirelessState::Report> WirelessState::Snapshot() const {
  std::shared_lock lock(wirelessInfoMutex);
  return wirelessInfoByNode;
}

std::map<std::string, WirelessState::Report> WirelessState::ForLab(const std::string& labid) const {
  std::shared_lock lock(wirelessInfoMutex);
  std::map<std::string, Report> out;
  for (const auto& [node, lab] : nodeIdToLabId) {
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
