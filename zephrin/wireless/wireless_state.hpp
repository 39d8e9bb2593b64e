// The last wireless report of every node whose radio side is connected, with
// the lab of the session that delivered it (`wirelessInfoByNode`,
// `nodeIdToLabId` and their lock `wirelessInfoMutex`).
//
// A node has a lab entry exactly when it has a report: both are written
// under one hold of the lock and removed together. A stored report is never
// changed afterwards, so readers share it and may keep it after the lock is
// released.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/core/context.hpp"
#include "zephrin/types/wireless.hpp"

namespace zephrin::wireless {

class WirelessState {
 public:
  using Report = std::shared_ptr<const types::WirelessInfoDump>;

  // Replaces the node's report and lab. With `session`, nothing is stored
  // once that context has ended: the check and the store happen under the
  // lock that the session's clean-up takes to forget the node, so a report
  // that arrives late cannot outlive the clean-up.
  bool Store(const std::string& nodeID, const std::string& labid, types::WirelessInfoDump dump,
             const common::Context* session = nullptr);
  void Forget(const std::string& nodeID);

  Report Get(const std::string& nodeID) const;
  // The lab recorded with the node's report.
  std::optional<std::string> LabOf(const std::string& nodeID) const;
  std::map<std::string, Report> Snapshot() const;
  // Reports of the nodes whose recorded lab is `labid`.
  std::map<std::string, Report> ForLab(const std::string& labid) const;
  size_t Count() const;
  // Calls fn(report) under one hold of the read lock, where report(nodeid)
  // gives the node's stored report or none (valid during the call).
  template <typename Fn>
  void Visit(Fn&& fn) const {
    std::shared_lock lock(wirelessInfoMutex);
    fn([this](const std::string& nodeID) -> const types::WirelessInfoDump* {
      auto it = wirelessInfoByNode.find(nodeID);
      return it == wirelessInfoByNode.end() ? nullptr : it->second.get();
    });
  }

 private:
  mutable std::shared_mutex wirelessInfoMutex;
  std::map<std::string, Report> wirelessInfoByNode;    // guarded by wirelessInfoMutex
  std::map<std::string, std::string> nodeIDToLabID;    // guarded by wirelessInfoMutex
};

}  // namespace zephrin::wireless
