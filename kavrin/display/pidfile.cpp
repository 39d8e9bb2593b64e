#include "kavrin/display/pidfile.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "common/text/errno_text.hpp"
#include "common/text/replace_file.hpp"

namespace kavrin::display {

namespace {

// The whole file, or the reason it could not be read. A pid file is a few
// bytes; what does not fit a page is not one.
common::Result<std::string> readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::text::SysError("open", path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return common::text::SysError("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > sizeof buf) break;
  }
  ::close(fd);
  return text;
}

std::string readProc(pid_t pid, const char* what) {
  std::ifstream f(fmt::format("/proc/{}/{}", pid, what), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

common::Error WritePidFile(const std::string& path, pid_t pid) {
  // Never truncated in place: a crash between the truncation and the write
  // would leave a running server that no later service adopts.
  return common::text::ReplaceFile(path, std::to_string(pid), {.mode = 0644, .keepMode = true});
}

std::optional<long long> DecimalDigits(std::string_view text) {
  long long value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value, 10);
  if (ec != std::errc() || end != last || text.empty()) return std::nullopt;
  return value;
}

common::Result<pid_t> ReadPidFile(const std::string& path) {
  auto text = readSmall(path);
  if (!text) return text.error();
  const auto value = DecimalDigits(*text);
  if (!value) return common::Errorf("pid file {} does not hold a decimal number", path);
  if (!IsProcessId(*value)) return common::Errorf("pid file {}: {} is not a process id", path, *value);
  pid_t pid = static_cast<pid_t>(*value);
  if (::kill(pid, 0) != 0) {
    int e = errno;
    if (e == ESRCH) {
      ::unlink(path.c_str());
      return common::Errorf("process with PID {} does not exist", pid);
    }
    return common::text::SysError("kill", std::to_string(pid), e);
  }
  return pid;
}

bool IsDisplayProcess(pid_t pid, const std::string& program, int64_t display) {
  if (pid <= 0) return false;
  char exe[4096];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), exe, sizeof exe - 1);
  if (n < 0 || std::string(exe, static_cast<size_t>(n)) != program) return false;
  const std::string want = fmt::format(":{}", display);
  std::string cmdline = readProc(pid, "cmdline");
  size_t pos = 0;
  while (pos < cmdline.size()) {
    size_t nul = cmdline.find('\0', pos);
    if (nul == std::string::npos) nul = cmdline.size();
    if (cmdline.compare(pos, nul - pos, want) == 0) return true;
    pos = nul + 1;
  }
  return false;
}

bool IsOwnChild(pid_t pid) {
  if (pid <= 0) return false;
  // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks and
  // parentheses, so the fields are counted from its last ")".
  std::string stat = readProc(pid, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  return ppid == ::getpid();
}

common::Result<std::shared_ptr<const HeldProcess>> HeldProcess::Hold(pid_t pid) {
  if (pid <= 0) return common::Errorf("hold process {}: not a process id", pid);
  // Through syscall(): the declarations of glibc 2.36 lack C linkage in
  // C++. Close-on-exec: no child of the service inherits it.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    const int e = errno;
    auto err = common::text::SysError("pidfd_open", std::to_string(pid), e);
    return e == ESRCH ? common::Error::New(err.Message(), common::ErrorKind::NotFound) : err;
  }
  return std::shared_ptr<const HeldProcess>(new HeldProcess(pid, fd));
}

HeldProcess::~HeldProcess() { ::close(fd_); }

bool HeldProcess::Running() const {
  // A pidfd turns readable when its process ends.
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

bool HeldProcess::Signal(int signo) const {
  return ::syscall(SYS_pidfd_send_signal, fd_, signo, nullptr, 0) == 0;
}

common::Result<std::shared_ptr<const HeldProcess>> AdoptPidFile(const std::string& path, const std::string& program,
                                                                int64_t display) {
  auto pid = ReadPidFile(path);
  if (!pid) return pid.error();
  auto gone = [&] {
    ::unlink(path.c_str());
    return common::Errorf("process with PID {} does not exist", *pid);
  };
  // Held before it is checked: if it is still running after the check, the
  // number named it all along, and the check was of the process held.
  auto held = HeldProcess::Hold(*pid);
  if (!held) return held.error().Is(common::ErrorKind::NotFound) ? gone() : held.error();
  if (!IsDisplayProcess(*pid, program, display)) {
    ::unlink(path.c_str());
    return common::Errorf("process with PID {} is not {} on display :{}", *pid, program, display);
  }
  if (!(*held)->Running()) return gone();
  return held;
}

}  // namespace kavrin::display
