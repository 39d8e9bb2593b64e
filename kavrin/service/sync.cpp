// Synchronisation with the engine: the node containers it reports, matched
// to their record files, registered or dropped.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/text/errno_text.hpp"
#include "kavrin/docker/client.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/record_file.hpp"

namespace kavrin {

common::Result<std::vector<ContainerJSON>> Kavrin::getDockerContainers() {
  ContainerListOptions opts;
  opts.All = true;
  auto list = cli_->ContainerList(ctx_, opts);
  if (!list) return list.error();
  std::vector<ContainerJSON> out;
  out.reserve(list->size());
  for (const auto& c : *list) {
    auto info = cli_->ContainerInspect(ctx_, c.ID);
    if (!info) {
      // Removed between the listing and its inspection: nothing to sync.
      if (info.error().Is(common::ErrorKind::NotFound)) continue;
      log_.Error("sync container inspect");
      return info.error();
    }
    out.push_back(std::move(*info));
  }
  return out;
}

common::Error Kavrin::sync() {
  auto log = log_.WithGroup("sync");
  // The registry as it was before the listing: only a node that was
  // registered then, with the container id it has now, can be stale. One
  // registered, or given its container, while the engine was asked is not
  // in the listing and is not stale for that.
  std::map<UUID, std::pair<NodePtr, std::string>> before;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    for (const auto& [id, node] : containers_) before.emplace(id, std::make_pair(node, node->DockerId()));
  }
  auto infos = getDockerContainers();
  if (!infos) {
    log.Error("get containers", {{"err", infos.error()}});
    return infos.error();
  }

  std::unique_lock<std::shared_mutex> g(mu_);
  std::vector<NodePtr> stale;  // their runs end once the lock is released
  std::set<UUID> seen;
  std::set<std::string> listed;  // container ids
  for (const auto& info : *infos) {
    listed.insert(info.ID);
    auto path = NodePathFromEnv(info.Config.Env);
    auto clog = log.With({{"id", info.ID}, {"path", path.value_or("")}});
    if (!path) {
      clog.Warn("not a Orrery container");
      continue;
    }
    if (!ValidNodePath(*path)) {
      clog.Warn("node path is not a lab id and a node id");
      continue;
    }
    std::string dir = baseDir_ + "/" + *path;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      clog.Warn("container dir doesn't exist", {{"err", common::text::SysError("stat", dir, errno)}});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      clog.Warn("container dir doesn't exist");
      continue;
    }
    auto rec = readContainerConfig(*path);
    if (!rec) {
      clog.Warn("container config isn't parsable", {{"err", rec.error()}});
      continue;
    }
    const UUID id = (*rec)->Id;
    seen.insert(id);
    // A registered node is never replaced, even when its file differs.
    if (containers_.count(id)) continue;
    registerContainer(*path, *rec, info);
    clog.Info("register new container");
  }

  for (auto it = containers_.begin(); it != containers_.end();) {
    // A node whose docker create runs right now is not stale: dropping it
    // would leave its container to nobody until the next sync. Nor is one
    // that the listing did not know yet, or whose container it has although
    // that container's record did not lead back to the node.
    const auto was = before.find(it->first);
    const std::string dockerId = it->second->DockerId();
    if (seen.count(it->first) || it->second->creating || was == before.end() || was->second.first != it->second ||
        was->second.second != dockerId || (!dockerId.empty() && listed.count(dockerId))) {
      ++it;
      continue;
    }
    log.Info("remove stale container");
    stale.push_back(it->second);
    it = containers_.erase(it);
    releaseDisplayLocked(stale.back());
  }
  g.unlock();
  for (const auto& node : stale) endRun(node, log.With({{"id", node->Id.String()}}));
  return {};
}

void Kavrin::registerContainer(const std::string& path, const NodePtr& node, const ContainerJSON& info) {
  auto log = log_.WithGroup("register");
  if (node->Docker.Id != info.ID) {
    log.Warn("id mismatch", {{"stored", node->Docker.Id}, {"reported", info.ID}});
    node->Docker.Id = info.ID;
  }
  node->nodeDir = baseDir_ + "/" + path;
  // Its display processes, when its pid files still name them, and its
  // number.
  adoptDisplayProcesses(node, log);
  if (info.State.Running) startLines(node);
  node->Running = info.State.Running || info.State.Restarting;
  node->runStarted = UnixNanosOf(info.State.StartedAt);
  containers_[node->Id] = node;
}

}  // namespace kavrin
