#include "kavrin/display/numbers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/text/errno_text.hpp"
#include "kavrin/display/pidfile.hpp"

namespace kavrin::display {

namespace {

// True when nothing at all is at `path` (a dangling symbolic link is
// something: a node could not be made there).
bool absent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the lock file at `path` keeps its display from a new server.
// X servers take a number over when its lock file names no process that
// exists (one killed by SIGKILL leaves its lock behind) and refuse it while
// the process named exists, whatever it is now; so does this test. A lock
// that cannot be read, or that holds no process id, is left to keep its
// number as before; so is one whose process exists (a zombie too), or whose
// probe fails otherwise than with "no such process". The stale file itself
// is left to the X server, which replaces it when it starts.
bool lockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  // "%10d\n": the pid right-aligned in ten places and a line end.
  char buf[32];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return true;
  std::string_view text(buf, static_cast<size_t>(n));
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto pid = DecimalDigits(text);
  if (!pid || !IsProcessId(*pid)) return true;
  return !(::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH);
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
    // numbers of stopped nodes. One killed by SIGKILL left both: its lock
    // names a process that is gone and keeps nothing, and its socket goes
    // with the number of its node (Release).
    if (!absent(paths_.Socket(n)) || lockHeld(paths_.Lock(n))) continue;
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
