#include "kavrin/display/numbers.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include <fmt/format.h>

#include "kavrin/display/internal.hpp"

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
    return sysError("mkdir", prefix, errno);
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
  if (::mknod(path.c_str(), S_IFSOCK | 0600, ::makedev(0, 0)) != 0) return sysError("mknod", path, errno);
  return {};
}

std::vector<std::string> DisplayMounts(const XPaths& paths, int64_t display, const std::string& nodeDir) {
  return {
      fmt::format("type=bind,source={},target={}", paths.Socket(display), kContainerSocket),
      fmt::format("type=bind,source={}/xauthority,target={}", nodeDir, kContainerAuthority),
  };
}

}  // namespace kavrin::display
