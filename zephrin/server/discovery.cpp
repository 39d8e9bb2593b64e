// Socket discovery (see discovery.hpp): the path helpers, the set-up, the
// scan, the watcher loop, the dials and the removals.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "zephrin/server/discovery.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::server {

namespace {

using namespace std::chrono_literals;

// The waits between the three dial attempts of one socket.
constexpr std::chrono::milliseconds kDialBackoff[] = {100ms, 200ms};
constexpr int kDialAttempts = 3;
// A socket file is reported created by bind(), a moment before its owner
// calls listen(); the dial waits this long after the event.
constexpr auto kCreatedSocketDelay = 300ms;
// Dials (and removals) of different sockets that run at once. A dial that
// fails takes 300 ms of back-off, so this many dead sockets together hold
// the others back that long.
constexpr size_t kDiscoveryWorkers = 8;

std::vector<std::string> splitPath(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The shortest lexically equal path: repeated slashes folded, "." and ".."
// segments resolved, no trailing slash; "" gives ".".
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool abs = p[0] == '/';
  std::vector<std::string> segs;
  for (auto& s : splitPath(p)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!segs.empty() && segs.back() != "..")
        segs.pop_back();
      else if (!abs)
        segs.push_back("..");
      continue;
    }
    segs.push_back(s);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& dir, const std::string& name) { return cleanPath(dir + "/" + name); }

// `target` relative to `base`, computed on the texts alone.
common::Result<std::string> relPath(const std::string& base_in, const std::string& target_in) {
  const std::string base = cleanPath(base_in), target = cleanPath(target_in);
  if (base == target) return std::string(".");
  if ((base[0] == '/') != (target[0] == '/'))
    return common::Errorf("Rel: can't make {} relative to {}", target_in, base_in);
  auto segs = [](const std::string& p) {
    std::vector<std::string> out;
    if (p == "." || p == "/") return out;
    for (auto& s : splitPath(p[0] == '/' ? p.substr(1) : p)) out.push_back(s);
    return out;
  };
  const auto b = segs(base), t = segs(target);
  size_t common_n = 0;
  while (common_n < b.size() && common_n < t.size() && b[common_n] == t[common_n]) ++common_n;
  std::string out;
  for (size_t i = common_n; i < b.size(); ++i) {
    if (b[i] == "..") return common::Errorf("Rel: can't make {} relative to {}", target_in, base_in);
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common_n; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out;
}

std::string trimSockSuffix(const std::string& s) {
  constexpr std::string_view kSuffix = ".sock";
  if (s.size() >= kSuffix.size() && s.compare(s.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return s.substr(0, s.size() - kSuffix.size());
  return s;
}

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself, symbolic links not followed
};

common::Result<std::vector<DirEntry>> readDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return common::Errorf("open {}: {}", dir, std::strerror(errno));
  std::vector<DirEntry> out;
  // errno is set afresh before each readdir: only its own failure counts,
  // not that of the fstatat of an entry gone meanwhile.
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return common::Errorf("readdirent {}: {}", dir, std::strerror(err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// mkdir -p with mode 0755 for what is missing; existing directories stay.
common::Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return common::Errorf("mkdir {}: {}", dir, std::strerror(ENOTDIR));
  }
  const std::string clean = cleanPath(dir);
  std::string prefix = clean[0] == '/' ? "/" : "";
  for (auto& seg : splitPath(clean[0] == '/' ? clean.substr(1) : clean)) {
    if (seg.empty()) continue;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += seg;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return common::Errorf("mkdir {}: {}", prefix, std::strerror(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// One connection attempt to a UNIX stream socket.
common::Result<int> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return common::Errorf("dial unix {}: socket path too long ({} bytes, at most {})", path, path.size(),
                          sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that a listener whose backlog is full fails the attempt
  // instead of holding the discovery task.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::Errorf("dial unix {}: socket: {}", path, std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return common::Errorf("dial unix {}: connect: {}", path, std::strerror(err));
  }
  // The session reads with blocking calls and writes with MSG_DONTWAIT.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool isSocketFile(const std::string& path) {
  constexpr std::string_view kSuffix = ".sock";
  if (path.size() < kSuffix.size() || path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

SocketIds deriveSocketIds(const std::string& discoveryDir, const std::string& path) {
  std::string rel;
  if (auto r = relPath(discoveryDir, path)) {
    rel = std::move(*r);
  } else {
    ZLOG_ERROR("Error getting relative path for {}: {}. Using fallback.", path, r.error());
    rel = path.rfind(discoveryDir, 0) == 0 ? path.substr(discoveryDir.size()) : path;
  }
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  auto parts = splitPath(rel);
  if (parts.size() >= 2) return {parts[parts.size() - 2], trimSockSuffix(parts.back())};
  return {"default", trimSockSuffix(parts[0])};
}

Discovery::Discovery(std::string dir, common::ContextPtr ctx, common::TaskGroup& tasks, Registry& registry,
                     Sessions& sessions)
    : discoveryDir_(std::move(dir)), ctx_(std::move(ctx)), tasks_(tasks), registry_(registry), sessions_(sessions) {}

common::Error Discovery::watchDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> g(watcherMu_);
  if (!watcher_) return common::Error::New("watcher closed", common::ErrorKind::Closed);
  // In the form joinPath gives, so that a socket found by an event and
  // the same socket found by a read of its directory have one path.
  return watcher_->Add(cleanPath(dir));
}

common::Error Discovery::Start() {
  if (auto err = mkdirAll(discoveryDir_))
    return common::Errorf("failed to create discovery directory {}: {}", discoveryDir_, err);
  auto w = FsWatcher::New();
  if (!w) return common::Errorf("failed to create filesystem watcher: {}", w.error());
  {
    std::lock_guard<std::mutex> g(watcherMu_);
    watcher_ = *w;
    // A stop that came first found no watcher to close.
    if (ctx_->Done()) watcher_->Close();
  }
  if (auto err = watchDirectory(discoveryDir_))
    return common::Errorf("failed to watch directory {}: {}", discoveryDir_, err);
  running_ = true;

  // Tasks of the start-up: one that cannot start fails the start-up.
  if (auto err = socketWork_.Start(tasks_, ctx_, kDiscoveryWorkers); !err.empty())
    return common::Errorf("failed to start socket discovery: {}", err);
  try {
    tasks_.Go("scan", [this] { scanExistingSockets(); });
    tasks_.Go("fswatch", [this] { monitorFilesystem(); });
  } catch (const std::system_error& e) {
    return common::Errorf("failed to start socket discovery: {}", e.code().message());
  }
  return {};
}

void Discovery::CloseWatcher() {
  running_ = false;
  std::lock_guard<std::mutex> g(watcherMu_);
  if (watcher_) watcher_->Close();  // also ends the watcher loop
}

bool Discovery::claimSocket(const std::string& path) {
  std::lock_guard<std::mutex> g(claimsMu_);
  return discoveredSockets_.insert(path).second;
}

void Discovery::forgetSocket(const std::string& path) {
  std::lock_guard<std::mutex> g(claimsMu_);
  discoveredSockets_.erase(path);
}

void Discovery::scanExistingSockets() {
  ZLOG_INFO("Scanning discovery directory and subdirectories: {}", discoveryDir_);
  auto entries = readDirSorted(discoveryDir_);
  if (!entries) {
    ZLOG_ERROR("Error reading discovery directory {}: {}", discoveryDir_, entries.error());
    return;
  }
  for (const auto& e : *entries) {
    if (ctx_->Done()) return;
    const std::string path = joinPath(discoveryDir_, e.name);
    if (e.is_dir) {
      if (auto err = watchDirectory(path)) ZLOG_ERROR("Failed to add watcher for subdirectory {}: {}", path, err);
      auto sub = readDirSorted(path);
      if (!sub) {
        ZLOG_ERROR("Error reading subdirectory {}: {}", path, sub.error());
        continue;
      }
      for (const auto& s : *sub) {
        const std::string sock = joinPath(path, s.name);
        if (s.is_dir || !isSocketFile(sock)) continue;
        ZLOG_V(2, "Found socket file in subdirectory: {}", sock);
        dialSoon(sock);
      }
    } else if (isSocketFile(path)) {
      ZLOG_V(2, "Found socket file in discovery directory root: {}", path);
      dialSoon(path);
    } else {
      ZLOG_V(2, "Ignoring non-socket file in discovery directory root: {}", e.name);
    }
  }
}

void Discovery::monitorFilesystem() {
  std::shared_ptr<FsWatcher> w;
  {
    std::lock_guard<std::mutex> g(watcherMu_);
    w = watcher_;
  }
  if (!w) return;
  while (running_) {
    auto item = w->Next(*ctx_);
    if (!item) return;  // the watcher was closed
    if (auto* err = std::get_if<common::Error>(&*item)) {
      ZLOG_ERROR("Filesystem watcher error: {}", *err);
      continue;
    }
    const auto& ev = std::get<FsWatcher::Event>(*item);
    ZLOG_V(2, "Filesystem event: {} {}", ev.OpString(), ev.path);
    if (ev.Has(FsWatcher::Create)) {
      // Not through a symbolic link, as the scan at the start does not
      // follow one either: a link to a lab directory would make its
      // sockets a second time, in a lab named after the link.
      struct stat st;
      if (::lstat(ev.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A new lab directory: watch it, then take the sockets already in it,
        // which were made before the watch could report them.
        if (auto err = watchDirectory(ev.path))
          ZLOG_ERROR("Failed to add watcher for new directory {}: {}", ev.path, err);
        auto entries = readDirSorted(ev.path);
        if (!entries) continue;
        for (const auto& e : *entries) {
          const std::string sock = joinPath(ev.path, e.name);
          if (e.is_dir || !isSocketFile(sock)) continue;
          ZLOG_V(2, "Found socket in new directory: {}", sock);
          dialSoon(sock);
        }
        continue;
      }
      // The pause holds back this path only: the loop goes on with the
      // next event at once.
      socketWork_.Post(ev.path, common::Clock::now() + kCreatedSocketDelay, [this, path = ev.path] {
        if (!removalQueued(path) && isSocketFile(path)) connectToSocket(path);
      });
    }
    if (ev.Has(FsWatcher::Remove)) {
      {
        std::lock_guard<std::mutex> g(claimsMu_);
        ++queuedRemovals_[ev.path];
      }
      socketWork_.Post(ev.path, common::Clock::now(), [this, path = ev.path] {
        {
          std::lock_guard<std::mutex> g(claimsMu_);
          if (auto it = queuedRemovals_.find(path); it != queuedRemovals_.end() && --it->second == 0)
            queuedRemovals_.erase(it);
        }
        handleSocketRemoval(path);
      });
    }
  }
}

bool Discovery::removalQueued(const std::string& path) {
  std::lock_guard<std::mutex> g(claimsMu_);
  return queuedRemovals_.count(path) != 0;
}

void Discovery::dialSoon(const std::string& path) {
  socketWork_.Post(path, common::Clock::now(), [this, path] {
    if (!removalQueued(path)) connectToSocket(path);
  });
}

void Discovery::connectToSocket(const std::string& path) {
  if (!claimSocket(path)) return;  // dialled or connected already
  const auto forget = [&] { forgetSocket(path); };
  ZLOG_INFO("Discovered socket, connecting: {}", path);

  common::Result<int> fd = common::Error::New("not dialled");
  for (int attempt = 1; attempt <= kDialAttempts; ++attempt) {
    fd = dialUnix(path);
    if (fd) break;
    ZLOG_V(2, "Connect attempt {} failed for {}: {}", attempt, path, fd.error());
    if (attempt < kDialAttempts && !ctx_->Sleep(kDialBackoff[attempt - 1])) {
      forget();  // stopping
      return;
    }
  }
  if (!fd) {
    ZLOG_ERROR("Failed to connect to socket {} after retries: {}", path, fd.error());
    // Dialled again only when the watcher reports the file created again.
    forget();
    return;
  }
  if (ctx_->Done()) {
    ::close(*fd);
    forget();
    return;
  }

  const SocketIds ids = deriveSocketIds(discoveryDir_, path);
  auto labid = registry_.InternLab(ids.labid);
  ZLOG_V(2, "Successfully connected to socket: {} (labid={}, nodeid={})", path, *labid, ids.nodeID);
  const int conn_fd = *fd;
  // A session whose task cannot start costs only that radio: its connection
  // is closed and discovery goes on (the socket is dialled again when it
  // reappears).
  std::string err = tasks_.TryGo("session " + ids.nodeID, [this, conn_fd, path, nodeID = ids.nodeID, labid] {
    sessions_.handleClient(conn_fd, path, nodeID, labid);
  });
  if (!err.empty()) {
    ZLOG_ERROR("Closing connection to socket {}: {}", path, err);
    ::close(conn_fd);
    forget();
  }
}

void Discovery::handleSocketRemoval(const std::string& path) {
  forgetSocket(path);
  if (auto node = registry_.FindByPath(path)) {
    // The session itself stays until its connection ends.
    sessions_.forgetNode(node->nodeID, node->labid);
    ZLOG_V(2, "Cleaned up data for disconnected client {} (socket: {})", node->nodeID, path);
  }
  ZLOG_V(2, "Socket removed: {}", path);
}

}  // namespace zephrin::server
