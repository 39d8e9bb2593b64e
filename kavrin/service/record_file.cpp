// Node deletion, synchronisation with the engine, and the node record file.
#include "kavrin/service/nodefile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "kavrin/docker/client.hpp"
#include "kavrin/service/create.hpp"
#include "kavrin/service/internal.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/userfiles.hpp"

namespace kavrin {

namespace {

common::Error sysError(const char* op, const std::string& path, int err) {
  return common::Error::New(fmt::format("{} {}: {}", op, path, sysText(err)));
}

common::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces `path` with `text` so that a reader (or a crash) sees the old
// file or the new one, never a half-written one: a temporary file beside
// it, synced, renamed over it, and the directory synced. Mode 0666 before
// the umask.
common::Error replaceFile(const std::string& dir, const std::string& path, std::string_view text,
                          const common::log::Logger& log) {
  std::string tmp = dir + "/.docker.json." + NewUUID().String();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    auto err = sysError("open", tmp, errno);
    log.Debug("writecf create docker.json", {{"err", err}});
    return err;
  }
  common::Error err = writeAll(fd, text, tmp);
  if (!err && ::fsync(fd) != 0) err = sysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = sysError("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    log.Debug("writecf write docker.json", {{"err", err}});
    return err;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// What "docker.json" stores of a node, copied under its lock.
struct Snapshot {
  Container c;
  int64_t display = 0;
  bool busyboxInstalled = false;
  uint64_t seq = 0;
};

Snapshot takeSnapshot(Orrerycontainer& node) {
  return Snapshot{static_cast<const Container&>(node), node.Display, node.BusyboxInstalled.load(),
                  ++node.fileSeq};
}

common::Error writeSnapshot(Orrerycontainer& node, const Snapshot& snap, const common::log::Logger& base) {
  if (snap.c.Docker.Id.empty()) return {};
  auto log = base.With({{"id", node.Id.String()}});
  std::lock_guard<std::mutex> g(node.fileMu);
  // A later snapshot is on disk already: this one would put older data back.
  if (snap.seq <= node.fileWritten) return {};
  auto text = EncodeNodeRecord(snap.c, snap.display, snap.busyboxInstalled);
  if (!text) {
    log.Debug("writecf write docker.json", {{"err", text.error()}});
    return text.error();
  }
  if (auto err = replaceFile(node.nodeDir, node.nodeDir + "/docker.json", *text, log)) return err;
  node.fileWritten = snap.seq;
  return {};
}

}  // namespace

// ---- the node record file

common::Result<std::string> EncodeNodeRecord(const Container& c, int64_t display, bool busyboxInstalled) {
  auto text = ToJSON(c);
  if (!text) return text.error();
  std::string s = std::move(*text);
  s.pop_back();  // the object's "}"
  s += fmt::format(",\"display\":{},\"busybox_installed\":{}}}\n", display, busyboxInstalled ? "true" : "false");
  return s;
}

common::Result<std::shared_ptr<Orrerycontainer>> DecodeNodeRecord(std::string_view text) {
  auto v = common::json::Parse(text);
  if (!v) return v.error();
  if (!v->is_object()) return common::json::TypeError(*v, {}, "Orrerycontainer");
  Container c;
  if (auto err = ReadJSON(*v, c)) return err;
  int64_t display = 0;
  bool busybox = false;
  const auto& obj = v->as_object();
  if (auto err = common::json::ReadField(obj, "display", display, "display")) return err;
  if (auto err = common::json::ReadField(obj, "busybox_installed", busybox, "busybox_installed")) return err;
  auto node = std::make_shared<Orrerycontainer>();
  static_cast<Container&>(*node) = std::move(c);
  node->Display = display;
  node->BusyboxInstalled = busybox;
  return node;
}

std::optional<std::string> NodePathFromEnv(const std::vector<std::string>& env) {
  std::string prefix = std::string(kNodePathVar) + "=";
  for (const auto& e : env) {
    if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
  }
  return std::nullopt;
}

bool ValidNodePath(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  for (auto part : {path.substr(0, slash), path.substr(slash + 1)}) {
    auto id = UUID::Parse(part);
    if (!id || id->String() != part) return false;
  }
  return true;
}

common::Error Kavrin::writeConfigFile(const NodePtr& node) {
  Snapshot snap;
  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    snap = takeSnapshot(*node);
  }
  return writeSnapshot(*node, snap, log_);
}

common::Error Kavrin::writeConfigFileLocked(Orrerycontainer& node) {
  return writeSnapshot(node, takeSnapshot(node), log_);
}

common::Result<NodePtr> Kavrin::readContainerConfig(const std::string& path) {
  std::string file = baseDir_ + "/" + path + "/docker.json";
  // A record is small; the bound only keeps a stray huge file from being
  // read whole.
  auto text = ReadUserFile(file, 64u << 20);
  if (!text) return text.error();
  return DecodeNodeRecord(*text);
}

// ---- deletion

common::Error Kavrin::deleteNode(const NodePtr& node) {
  auto log = log_.With({{"id", node->Id.String()}});
  log.Info("delete");

  // Drops the node, unless something else (another delete, a sync, the
  // engine's destroy event) has already taken it out. `mu_` held.
  auto drop = [&] {
    auto it = containers_.find(node->Id);
    if (it == containers_.end() || it->second != node) return false;
    containers_.erase(it);
    return true;
  };

  std::string dockerId;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    // creating is read before the id: finalCreate stores the id before it
    // clears the flag, so a cleared flag with no id means no docker create
    // runs or will run for this record.
    if (node->creating) return common::Error::New("container creation in progress");
    {
      std::shared_lock<std::shared_mutex> ng(node->mu);
      dockerId = node->Docker.Id;
    }
    if (dockerId.empty()) {
      // Its creation failed, or it waits for its image: the engine holds
      // nothing of it.
      log.Info("delete, no container");
      bool dropped = drop();
      g.unlock();
      if (dropped) sendEvent(Event{node->Id, ActionDelete, {}, {}});
      return {};
    }
  }

  auto info = cli_->ContainerInspect(ctx_, dockerId);
  if (!info) {
    auto err = info.error();
    if (!err.Is(common::ErrorKind::NotFound)) return err;
    log.Info("delete, does not exist, ignoring", {{"err", err}});
    bool dropped;
    {
      std::unique_lock<std::shared_mutex> g(mu_);
      dropped = drop();
    }
    if (dropped) sendEvent(Event{node->Id, ActionDelete, {}, {}});
    return {};
  }
  if (info->State.Running) return common::Error::New("container is running");

  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (!drop()) return {};
  }
  ContainerRemoveOptions opts;
  opts.RemoveVolumes = true;
  auto err = cli_->ContainerRemove(ctx_, dockerId, opts);
  if (err && !err.Is(common::ErrorKind::NotFound)) {
    // Never leave a container behind that no node owns.
    std::unique_lock<std::shared_mutex> g(mu_);
    containers_.emplace(node->Id, node);
    return err;
  }
  sendEvent(Event{node->Id, ActionDelete, {}, {}});
  return {};
}

// ---- synchronisation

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
  auto infos = getDockerContainers();
  if (!infos) {
    log.Error("get containers", {{"err", infos.error()}});
    return infos.error();
  }

  std::unique_lock<std::shared_mutex> g(mu_);
  std::set<UUID> seen;
  for (const auto& info : *infos) {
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
      clog.Warn("container dir doesn't exist", {{"err", sysError("stat", dir, errno)}});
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
    // would leave its container to nobody until the next sync.
    if (seen.count(it->first) || it->second->creating) {
      ++it;
      continue;
    }
    log.Info("remove stale container");
    closeLineListeners(it->second);
    it = containers_.erase(it);
  }
  return {};
}

void Kavrin::registerContainer(const std::string& path, const NodePtr& node, const ContainerJSON& info) {
  auto log = log_.WithGroup("register");
  if (node->Docker.Id != info.ID) {
    log.Warn("id mismatch", {{"stored", node->Docker.Id}, {"reported", info.ID}});
    node->Docker.Id = info.ID;
  }
  node->nodeDir = baseDir_ + "/" + path;
  if (pid_t pid = readPidFile(node->pidFilename("x11vnc")); pid > 0) {
    log.Info("vnc running", {{"pid", pid}});
    node->setPid(Orrerycontainer::kSlotX11vnc, pid);
  }
  if (pid_t pid = readPidFile(node->pidFilename("xvfb")); pid > 0) {
    log.Info("xvfb running", {{"pid", pid}});
    node->setPid(Orrerycontainer::kSlotXvfb, pid);
  }
  if (info.State.Running) startLines(node);
  node->Running = info.State.Running || info.State.Restarting;
  containers_[node->Id] = node;
}

}  // namespace kavrin
