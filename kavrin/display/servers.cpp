/*
 * Builds the command lines of Xvfb and x11vnc and starts them as detached children. OpenServerLog
 * opens the log stream whose descriptor SpawnServer then hands the child as standard error.
 * SpawnServer puts the program's own path first in argv, followed by the arguments from XvfbArgs
 * or X11vncArgs. Nothing here waits for or collects the child; its pid goes back to the caller.
 */
#include "kavrin/display/servers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/proc/spawn.hpp"
#include "common/text/errno_text.hpp"
#include "kavrin/display/authority.hpp"

namespace kavrin::display {

std::vector<std::string> XvfbArgs(int64_t display, const Geometry& screen) {
  // kAuthorityFile is passed as a bare name, so Xvfb resolves it against its working directory,
  // which SpawnServer sets to the node directory.
  return {fmt::format(":{}", display),
          "-screen",
          "0",
          fmt::format("{}x{}x{}", screen.width, screen.height, screen.depth),
          "-noreset",
          "-once",
          "-nolisten",
          "tcp",
          "-auth",
          kAuthorityFile};
}

std::vector<std::string> X11vncArgs(int64_t display, const std::string& nodeDir) {
  // Unlike Xvfb, x11vnc gets the absolute AuthorityPath(nodeDir), while kVncSocket stays relative
  // and lands in the node directory through the working directory.
  return {"-display",   fmt::format(":{}", display),
          "-auth",      AuthorityPath(nodeDir),
          "-nopw",      "-unixsock",
          kVncSocket,   "-rfbport",
          "0",          "-rfbportv6",
          "0",          "-noxdamage",
          "-xkb",       "-no6",
          "-noipv4",    "-noipv6",
          "-shared",    "-forever",
          "-noncache"};
}

common::Result<std::FILE*> OpenServerLog(const std::string& nodeDir, const std::string& logName) {
  std::string path = nodeDir + "/" + logName;
  // O_TRUNC empties a log left by an earlier start; O_CLOEXEC keeps the descriptor out of children
  // except where it is placed as standard error.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::text::SysError("open", path, errno);
  std::FILE* f = ::fdopen(fd, "w+");
  if (!f) {
    // errno is saved first because close may overwrite it before the error is built.
    int e = errno;
    ::close(fd);
    return common::text::SysError("fdopen", path, e);
  }
  return f;
}

common::Result<pid_t> SpawnServer(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& nodeDir, std::FILE* log, bool ignoreUsr1) {
  common::proc::SpawnOptions o;
  o.path = program;
  // argv[0] is the program path itself, so the spawned process sees the same path it was started
  // from.
  o.args = {program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = nodeDir;
  o.stdin_fd = -1;
  o.stdout_fd = -1;
  // A null log gives -1, as do standard input and output, which the tests see as /dev/null in the
  // child.
  o.stderr_fd = log ? ::fileno(log) : -1;
  o.new_process_group = true;
  if (ignoreUsr1) o.ignore_signals = {SIGUSR1};
  return common::proc::Spawn(o);
}

}  // namespace kavrin::display
