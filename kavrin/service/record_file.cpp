// The node record file "docker.json": writing it whole, reading it back.
#include "kavrin/service/record_file.hpp"

#include <shared_mutex>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "kavrin/service/create.hpp"
#include "common/text/replace_file.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/userfiles.hpp"

namespace kavrin {

namespace {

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
  // Whole or not at all, synced with its directory: a reader, or a crash,
  // finds the old record or the new one.
  bool created = false;
  if (auto err = common::text::ReplaceFile(node.nodeDir + "/docker.json", *text, {.sync = true}, &created)) {
    log.Debug(created ? "writecf write docker.json" : "writecf create docker.json", {{"err", err}});
    return err;
  }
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

}  // namespace kavrin
