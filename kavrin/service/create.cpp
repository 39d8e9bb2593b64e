// Node creation: the node directory, the user files, the argument list and
// the run of the docker program.
#include "kavrin/service/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/proc/spawn.hpp"
#include "common/text/errno_text.hpp"
#include "kavrin/display/numbers.hpp"
#include "kavrin/docker/client.hpp"
#include "kavrin/service/day0privs.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/record_file.hpp"
#include "kavrin/service/templates.hpp"
#include "kavrin/service/userfiles.hpp"

namespace kavrin {

namespace {

// Creates `path` with every missing parent, each with mode 0755 before the
// umask.
common::Error makeDirs(const std::string& path) {
  for (size_t p = 1; p <= path.size(); ++p) {
    if (p < path.size() && path[p] != '/') continue;
    std::string prefix = path.substr(0, p);
    if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return common::text::SysError("mkdir", prefix, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::text::SysError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return common::text::SysError("mkdir", path, ENOTDIR);
  return {};
}

// A list as the log shows it: [a b c].
std::string listText(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

common::Error alreadyExists() { return common::Error::New("container already exists"); }

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

common::Error CheckNoNul(const Container& c) {
  auto refuse = [](std::string_view where) { return common::Errorf("NUL character in {}", where); };
  auto list = [&](std::string_view key, const std::vector<std::string>& items) -> common::Error {
    for (size_t i = 0; i < items.size(); ++i) {
      if (hasNul(items[i])) return refuse(fmt::format("{}[{}]", key, i));
    }
    return {};
  };
  const auto& d = c.Docker;
  if (hasNul(d.Image)) return refuse("docker.image");
  if (hasNul(d.Sha256)) return refuse("docker.sha256");
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"docker.run_args", &d.RunArgs},   {"docker.name_args", &d.NameArgs}, {"docker.caps", &d.Caps},
      {"docker.misc_args", &d.MiscArgs}, {"docker.mounts", &d.Mounts},      {"docker.env", &d.Env},
      {"docker.extra_args", &d.ExtraArgs}, {"day0cmd", &c.Day0cmd},
  };
  for (const auto& [key, items] : lists) {
    if (auto err = list(key, *items)) return err;
  }
  if (hasNul(c.Shell)) return refuse("shell");
  for (size_t i = 0; i < c.Devices.size(); ++i) {
    if (hasNul(c.Devices[i].DeviceName)) return refuse(fmt::format("devices[{}].device_name", i));
    if (hasNul(c.Devices[i].TargetName)) return refuse(fmt::format("devices[{}].target_name", i));
  }
  for (const auto& [from, to] : c.DeviceNameMap) {
    if (hasNul(from) || hasNul(to)) return refuse("device_name_map");
  }
  return {};
}

std::vector<std::string> DockerCreateArgs(const Container& c, const std::string& nodeDir,
                                          std::string_view day0privs,
                                          const std::vector<std::string>& mounts,
                                          const std::vector<std::string>& env) {
  const auto& d = c.Docker;
  std::vector<std::string> a{"create", "--name", c.Id.String(), "--network", "none", "-it"};
  append(a, d.RunArgs);
  append(a, d.NameArgs);
  a.push_back("-m");
  a.push_back(std::to_string(d.Memory) + "m");
  char cpus[64];
  std::snprintf(cpus, sizeof cpus, "--cpus=%.2f", static_cast<double>(d.Cpus));
  a.push_back(cpus);
  if (!d.Caps.empty()) {
    a.push_back("--cap-drop");
    a.push_back("all");
    for (const auto& cap : d.Caps) {
      a.push_back("--cap-add");
      a.push_back(cap);
    }
  }
  // The day-0 command configures the node's interfaces.
  if (day0privs == Day0privs::kNetadmin && std::find(d.Caps.begin(), d.Caps.end(), "NET_ADMIN") == d.Caps.end()) {
    a.push_back("--cap-add");
    a.push_back("NET_ADMIN");
  }
  append(a, d.MiscArgs);
  for (std::string m : mounts) {
    auto pos = m.find("source=cfg");
    if (pos != std::string::npos) m.replace(pos, 10, "source=" + nodeDir + "/cfg");
    a.push_back("--mount");
    a.push_back(std::move(m));
  }
  if (c.Busybox) {
    // Read-only: a node must not be able to replace the host's own busybox.
    a.push_back("--mount");
    a.push_back(fmt::format("type=bind,source={0},target={0},readonly", kBusyboxPath));
  }
  a.push_back("--mount");
  a.push_back(fmt::format("type=bind,source={},target=/etc/resolv.conf", nodeDir + "/resolv.conf"));
  for (const auto& e : env) {
    a.push_back("--env");
    a.push_back(e);
  }
  append(a, d.ExtraArgs);
  a.push_back(d.Image);
  return a;
}

common::Error Kavrin::targetNamesFreeLocked(const Orrerycontainer& node) const {
  // A host end is found by its name alone: a start would delete another
  // device's pair of the same name as a left-over of its own, and every
  // later look or switch of either would act on the other's link.
  std::set<std::string> names;
  for (size_t i = 0; i < node.Devices.size(); ++i) {
    const std::string& name = node.Devices[i].TargetName;
    if (name.empty()) continue;
    if (!names.insert(name).second) return common::Errorf("devices[{}].target_name {} is given twice", i, name);
  }
  for (const auto& [id, other] : containers_) {
    if (other.get() == &node) continue;
    std::shared_lock<std::shared_mutex> g(other->mu);
    for (const auto& d : other->Devices) {
      if (names.count(d.TargetName)) {
        return common::Errorf("target name {} already used by node {}", d.TargetName, id.String());
      }
    }
  }
  return {};
}

common::Error Kavrin::create(const NodePtr& node) {
  auto log = log_.With({{"id", node->Id.String()}});
  log.Info("create", {{"uid", ::geteuid()}, {"gid", ::getegid()}});
  // Refused before anything is written, registered or asked of the engine.
  if (auto err = CheckNoNul(*node)) return err;
  // A registered node keeps its record: replacing it would lose the
  // container it owns. The id is reserved in the hold that checks it, so
  // that of two creations of one id arriving together only one prepares
  // the node directory (its "resolv.conf", a display number).
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (containers_.count(node->Id) || reserved_.count(node->Id)) return alreadyExists();
    if (auto err = targetNamesFreeLocked(*node)) return err;
    reserved_.insert(node->Id);
  }
  // Released when the creation ends before it registers the node.
  struct Reservation {
    Kavrin& k;
    UUID id;
    bool held = true;  // mu_
    ~Reservation() {
      std::unique_lock<std::shared_mutex> g(k.mu_);
      if (held) k.reserved_.erase(id);
    }
  } reservation{*this, node->Id};

  auto img = ensureImage(ctx_, node->Docker.Sha256, node->Docker.Image);
  // Only an image that can be neither found nor fetched ends the creation;
  // any other failure lets docker create succeed or fail by itself.
  if (img.err.Is(common::ErrorKind::NotFound) || img.err.Is(common::ErrorKind::Cancelled)) return img.err;
  log.Info("inspect", {{"tag", node->Docker.Image}, {"id", img.imageId}});

  // A number allocated for a node that is not registered goes back.
  auto unregistered = [&](common::Error err) {
    std::unique_lock<std::shared_mutex> g(mu_);
    releaseDisplayLocked(node);
    return err;
  };
  if (auto err = prepareCreate(node, log)) return unregistered(err);

  log.Info("register container");
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    // A synchronisation may have registered the id meanwhile.
    if (containers_.count(node->Id)) {
      releaseDisplayLocked(node);
      return alreadyExists();
    }
    // Nor a node with a host end of the same name (two creations at once).
    if (auto err = targetNamesFreeLocked(*node)) {
      releaseDisplayLocked(node);
      return err;
    }
    containers_[node->Id] = node;
    reserved_.erase(node->Id);
    reservation.held = false;
    node->creating = !img.fetch;
  }
  if (img.fetch) {
    // Created once its image has arrived. Its "create" goes out before the
    // events of a loader made for it.
    auto made = joinLoader(*img.fetch, node);
    sendEvent(Event{node->Id, ActionCreate, {}, {}});
    if (made) return startLoader(*img.fetch, *made);
    return {};
  }
  auto id = finalCreate(node);
  sendEvent(Event{node->Id, ActionCreate, id.error(), {}});
  return id.error();
}

common::Error Kavrin::prepareCreate(const NodePtr& node, const common::log::Logger& log) {
  log.Info("create", {{"uid", ::geteuid()}, {"gid", ::getegid()}});
  node->nodeDir = baseDir_ + "/" + node->Labid.String() + "/" + node->Id.String();
  if (auto err = makeDirs(node->nodeDir)) {
    log.Error("create make node dir", {{"err", err}});
    return err;
  }
  auto definedEnv = listText(MaskEnvEntries(node->Docker.Env));
  log.Info("env", {{"env", definedEnv}, {"env2", definedEnv}});
  auto mounts = processData(*node, "mounts", node->Docker.Mounts, true, log);
  log.Info("mounts", {{"mounts", listText(mounts)}});

  std::vector<std::string> env = node->Docker.Env;
  env.push_back(fmt::format("{}={}/{}", kNodePathVar, node->Labid.String(), node->Id.String()));
  if (node->Vnc) {
    env.push_back(display::kDisplayVariable);
    env.push_back(display::kAuthorityVariable);
    mounts = prepareVNCmounts(node, std::move(mounts));
  }

  // The DHCP client appends to it later; a node without one gets an empty
  // resolver file rather than the host's.
  std::string resolv = node->nodeDir + "/resolv.conf";
  int fd = ::open(resolv.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log.Error("create resolv.conf", {{"err", fmt::format("open {}: {}", resolv, common::text::ErrnoText(errno))}});
  } else {
    ::close(fd);
  }

  env = processData(*node, "environment", std::move(env), false, log);
  log.Info("env", {{"env", listText(MaskEnvEntries(env))}});
  env = expandVars(*node, env);

  auto args = DockerCreateArgs(*node, node->nodeDir, day0privs_, mounts, env);
  log.Info("args", {{"list", listText(MaskArgs(args))}});
  node->args = std::move(args);

  // Writes nothing while the node has no container id.
  if (auto err = writeConfigFile(node)) {
    log.Error("create write docker.json", {{"err", err}});
    return err;
  }
  return {};
}

std::vector<std::string> Kavrin::processData(const Orrerycontainer& node, const std::string& name,
                                             std::vector<std::string> list, bool isMounts,
                                             const common::log::Logger& log) {
  auto text = ReadUserFile(node.nodeDir + "/cfg/" + name);
  std::vector<Dropped> dropped;
  std::vector<std::string> out;
  if (!text) {
    // A missing file is the normal case.
    if (!text.error().Is(common::ErrorKind::NotFound)) {
      log.Error("couldn't read file", {{"name", name}, {"err", text.error()}});
    }
    if (isMounts) return list;
    out = FilterEnv(list, &dropped);
  } else if (isMounts) {
    out = MergeMounts(list, *text, mountRegexp_, &dropped);
  } else {
    out = MergeEnv(list, *text, &dropped);
  }
  for (const auto& d : dropped) {
    if (isMounts) {
      log.Warn("illegal mount", {{"line", d.line}, {"reason", d.why}});
    } else {
      log.Warn("illegal env name/value", {{"name", name}, {"line", d.line}});
    }
  }
  return out;
}

std::vector<std::string> Kavrin::expandVars(const Orrerycontainer& node, const std::vector<std::string>& env) {
  return ExpandEnvTemplates(node, env);
}

std::vector<std::string> ExpandEnvTemplates(const Orrerycontainer& node, const std::vector<std::string>& env) {
  // Template failures go to the process-wide logger, without the node id.
  common::log::Logger dflt;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    auto t = TextTemplate::Parse(entry);
    if (!t) {
      dflt.Error("parse", {{"err", t.error()}});
      continue;
    }
    auto text = t->Execute(node);
    if (!text) {
      dflt.Error("execute", {{"err", text.error()}});
      continue;
    }
    // A quoted "\x00" in an action: docker would get the entry cut short.
    if (hasNul(*text)) {
      dflt.Error("execute", {{"err", "template: output holds a NUL character"}});
      continue;
    }
    // An "=" that only an action held may be gone now; without one docker
    // would copy the service's own variable into the node.
    if (text->find('=') == std::string::npos) {
      dflt.Warn("illegal env name/value", {{"line", MaskEnvEntry(entry)}});
      continue;
    }
    out.push_back(std::move(*text));
  }
  return out;
}

common::Result<std::string> Kavrin::finalCreate(const NodePtr& node) {
  auto log = log_.With({{"id", node->Id.String()}});
  log.Info("create from args", {{"uid", ::geteuid()}, {"gid", ::getegid()}});
  {
    // Checked and marked under the lock that deletion takes, so that a node
    // is either deleted before its docker create starts or refused deletion
    // while it runs.
    std::unique_lock<std::shared_mutex> g(mu_);
    auto it = containers_.find(node->Id);
    if (it == containers_.end() || it->second != node) {
      return common::Error::New("container was deleted before it was created");
    }
    node->creating = true;
  }

  Command cmd = cli_->ExecCommand(kDockerProgram, node->args);
  common::proc::RunOptions opts;
  opts.spawn.path = cmd.Path;
  opts.spawn.args = {cmd.Path};
  append(opts.spawn.args, cmd.Args);
  opts.spawn.dir = cmd.Dir;
  opts.spawn.env = cmd.Env;
  opts.spawn.stdin_fd = -1;  // empty standard input
  opts.capture_stderr = true;

  auto runDocker = [&] {
    enterManaged();
    auto run = common::proc::Run(*ctx_, opts);
    exitManaged();
    return run;
  };
  auto run = runDocker();
  common::Error err = run ? run->Err() : run.error();
  if (err && !ctx_->Done()) {
    // The name may be taken by the container of an earlier create of this
    // node that was interrupted before its record was written: that one
    // goes, and the node is created anew, once.
    auto removed = removeStrandedContainer(node->Id, node->Labid, log);
    if (!removed) {
      log.Error("remove stranded container", {{"err", removed.error()}});
    } else if (*removed) {
      run = runDocker();
      err = run ? run->Err() : run.error();
    }
  }
  if (err) {
    node->creating = false;
    log.Error("output", {{"err", err}, {"stderr", run ? run->stderr_data : std::string()}});
    return err;
  }
  std::string id = run->stdout_data;
  if (!id.empty() && id.back() == '\n') id.pop_back();
  if (id.empty()) {
    node->creating = false;
    auto e = common::Error::New("docker create printed no container id");
    log.Error("output", {{"err", e}, {"stderr", run->stderr_data}});
    return e;
  }
  {
    std::unique_lock<std::shared_mutex> ng(node->mu);
    node->Docker.Id = id;
  }
  // Cleared once the record is on disk: a synchronisation that lists the
  // new container reads it, and one that does not keeps the node for its
  // flag.
  auto werr = writeConfigFile(node);
  node->creating = false;
  if (werr) {
    log.Error("create write docker.json", {{"err", werr}});
    return werr;
  }
  return node->Id.String();
}

common::Result<bool> Kavrin::removeStrandedContainer(const UUID& id, const std::optional<UUID>& lab,
                                                     const common::log::Logger& log) {
  // The engine finds a container by its name too; a node id (with its
  // dashes) is never a container id or a prefix of one.
  auto info = cli_->ContainerInspect(ctx_, id.String());
  if (!info) return false;
  if (info->Name != "/" + id.String() || info->State.Running || info->State.Restarting) return false;
  auto path = NodePathFromEnv(info->Config.Env);
  if (!path || !ValidNodePath(*path)) return false;
  if (lab ? *path != lab->String() + "/" + id.String() : !path->ends_with("/" + id.String())) return false;
  // Another service on this engine, with another base directory, keeps its
  // nodes elsewhere.
  struct stat st {};
  if (::stat((baseDir_ + "/" + *path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (getCfgFromDockerID(info->ID)) return false;
  log.Warn("remove stranded container", {{"container", info->ID}});
  ContainerRemoveOptions opts;
  opts.RemoveVolumes = true;
  if (auto err = cli_->ContainerRemove(ctx_, info->ID, opts); err && !err.Is(common::ErrorKind::NotFound)) {
    return err;
  }
  return true;
}

}  // namespace kavrin
