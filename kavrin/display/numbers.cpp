#include "kavrin/display/numbers.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text/errno_text.hpp"

namespace kavrin::display {

namespace {

// True when nothing at all is at `path` (a dangling symbolic link is
// something: a node could not be made there).
bool absent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

common::Error makeDirs(const std::string& path, mode_t mode) {
  for (size_t p = 1; p <= path.size(); ++p) {
    if (p < path.size() && path[p] != '/') continue;
    std::string prefix = path.substr(0, p);
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return common::text::SysError("mkdir", prefix, errno);
  }
  return {};
}

}  // namespace

std::string XPaths::Socket(int64_t display) const { return fmt::format("{}/X{}", socketDir, display); }

std::string XPaths::Lock(int64_t display) const { return fmt::format("{}/.X{}-lock", lockDir, display); }

common::Result<int64_t> DisplayNumbers::Next() {
  for (int64_t n = kFirstDisplay; n <= kLastDisplay; ++n) {
    if (used_.count(n)) continue;
    // A server that is still running (a node of a service that is gone, or
    // anything else's) keeps its lock file; one of a stopped node has
    // removed both, which is why the allocated set must remember the
    // numbers of stopped nodes.
    if (!absent(paths_.Socket(n)) || !absent(paths_.Lock(n))) continue;
    used_.insert(n);
    return n;
  }
  return common::Errorf("no free display number from {} to {} in {}", kFirstDisplay, kLastDisplay,
                        paths_.socketDir);
}

void DisplayNumbers::Add(int64_t display) {
  if (display > 0) used_.insert(display);
}

void DisplayNumbers::Release(int64_t display) { used_.erase(display); }

common::Error CreateDisplaySocket(const XPaths& paths, int64_t display) {
  if (auto err = makeDirs(paths.socketDir, 0755)) return err;
  std::string path = paths.Socket(display);
  if (::mknod(path.c_str(), S_IFSOCK | 0600, ::makedev(0, 0)) != 0) {
    return common::text::SysError("mknod", path, errno);
  }
  return {};
}

bool SocketAccepts(const XPaths& paths, int64_t display) {
  std::string path = paths.Socket(display);
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // A full backlog (EAGAIN) is a listener too. The bare node refuses.
  bool ok = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return ok;
}

bool RemoveBareSocket(const XPaths& paths, int64_t display) {
  std::string path = paths.Socket(display);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (SocketAccepts(paths, display)) return false;
  return ::unlink(path.c_str()) == 0;
}

std::vector<std::string> DisplayMounts(const XPaths& paths, int64_t display, const std::string& nodeDir) {
  return {
      fmt::format("type=bind,source={},target={}", paths.Socket(display), kContainerSocket),
      fmt::format("type=bind,source={}/xauthority,target={}", nodeDir, kContainerAuthority),
  };
}

}  // namespace kavrin::display
