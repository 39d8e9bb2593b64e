/*
 * Starts programs and runs them to completion. Spawn rejects NUL bytes, resolves the program
 * through PATH, and builds argv, envp and the descriptor plan before fork. In the child it moves
 * descriptors into slots 0..n-1, resets signal dispositions and the mask, and optionally joins a
 * new process group and changes directory before execve. A failure there is written as a
 * ChildFailure to a close-on-exec pipe that the parent reads. Run builds on Spawn: it wires
 * stdout, and optionally stderr and stdin, to pipes or a socket pair, then polls them, a pidfd and
 * the context's wake descriptor until the child is reaped.
 */
#include "common/proc/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text/errno_text.hpp"

extern char** environ;

namespace common::proc {

namespace {

using common::text::ErrnoText;

#ifndef CLOSE_RANGE_CLOEXEC
// Fallback for headers that lack the flag, so close_range marks descriptors close-on-exec instead
// of closing them.
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

// What failed in the child, sent back over the close-on-exec pipe.
enum ChildStep : int { kStepDup = 1, kStepSetpgid, kStepChdir, kStepExec };
// One fixed-size record written in a single write, so the parent can tell a complete report from a
// short read.
struct ChildFailure {
  int step;
  int err;
};

bool IsExecutable(const std::string& p) {
  struct stat st {};
  // The path must be a regular file that passes access(X_OK); directories and missing files fail.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

Result<std::string> LookPath(const std::string& name, const std::optional<std::vector<std::string>>& env) {
  // A name that contains a slash is used as it is, without any check.
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  bool found_var = false;
  if (env) {
    for (auto& e : *env) {
      // The loop keeps going, so the last PATH= entry in env wins.
      if (e.rfind("PATH=", 0) == 0) {
        path = e.substr(5);
        found_var = true;
      }
    }
  }
  if (!found_var) {
    const char* p = ::getenv("PATH");
    path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  // start <= size lets a trailing colon yield a last, empty element; empty elements mean the
  // current directory, so "/a::/b" tries /a/name, ./name and /b/name.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutable(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", name), ErrorKind::NotFound);
}

}  // namespace

Result<pid_t> Spawn(const SpawnOptions& o) {
  // The kernel reads every text up to its first NUL: a program would get a
  // shortened argument (or path, or variable) instead of the one given.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = hasNul(o.path) || hasNul(o.dir);
  for (const auto& a : o.args) nul = nul || hasNul(a);
  if (o.env) {
    for (const auto& e : *o.env) nul = nul || hasNul(e);
  }
  // The message shows the path only up to its first NUL.
  if (nul) return Error::New(fmt::format("fork/exec {}: invalid argument", o.path.substr(0, o.path.find('\0'))));
  auto resolved = LookPath(o.path, o.env);
  if (!resolved) return resolved.error();
  const std::string prog = resolved.value();

  // Everything the child needs is built here: between fork and exec only
  // async-signal-safe calls are allowed, so no allocation happens there.
  std::vector<std::string> args = o.args.empty() ? std::vector<std::string>{o.path} : o.args;
  // Without args, argv[0] is the path as given, not the resolved one; with no_args, argv holds
  // only the terminating null.
  std::vector<char*> argv;
  if (!o.no_args) {
    for (auto& a : args) argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  if (o.env) {
    env_strings = *o.env;
  } else {
    // Without an explicit env, the child gets a copy of this process's environment.
    for (char** e = environ; e && *e; ++e) env_strings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = o.dir;

  int devnull = -1;
  // Any negative descriptor other than kClosed, such as -1, means /dev/null.
  auto wantsDevNull = [](int fd) { return fd < 0 && fd != SpawnOptions::kClosed; };
  if (wantsDevNull(o.stdin_fd) || wantsDevNull(o.stdout_fd) || wantsDevNull(o.stderr_fd)) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return Error::New(fmt::format("open /dev/null: {}", ErrnoText(errno)));
  }
  // kClosed stays in its slot: the child closes that descriptor.
  auto source = [&](int fd) { return wantsDevNull(fd) ? devnull : fd; };
  std::vector<int> sources = {source(o.stdin_fd), source(o.stdout_fd), source(o.stderr_fd)};
  for (int fd : o.extra_fds) sources.push_back(fd);
  std::vector<int> moved(sources.size(), -1);
  // Slots 0..n-1 are the targets: the three standard ones plus extra_fds, so with two extras
  // first_free is 5.
  const int first_free = static_cast<int>(sources.size());

  std::vector<int> ignore = o.ignore_signals;
  const bool new_group = o.new_process_group;

  int errpipe[2];
  // Close-on-exec: a successful execve closes the child's write end, so the parent's read gets end
  // of file.
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    int err = errno;
    if (devnull >= 0) ::close(devnull);
    return Error::New(fmt::format("fork/exec {}: pipe: {}", prog, ErrnoText(err)));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    if (devnull >= 0) ::close(devnull);
    return Error::New(fmt::format("fork/exec {}: {}", prog, ErrnoText(err)));
  }
  if (pid == 0) {
    // The child. Async-signal-safe calls only from here to execve.
    auto fail = [&](int step) {
      ChildFailure f{step, errno};
      ssize_t ignored = ::write(errpipe[1], &f, sizeof f);
      (void)ignored;
      ::_exit(127);
    };
    // Lift every source above the slots 0..n-1 first, so that filling one
    // slot cannot overwrite a source still to be placed.
    int errfd = ::fcntl(errpipe[1], F_DUPFD_CLOEXEC, first_free);
    if (errfd < 0) ::_exit(127);
    errpipe[1] = errfd;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] == SpawnOptions::kClosed) continue;
      moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, first_free);
      if (moved[i] < 0) fail(kStepDup);
    }
    // dup2 leaves the slot copy without close-on-exec, so the slots survive execve while the
    // lifted copies do not.
    for (size_t i = 0; i < moved.size(); ++i) {
      if (sources[i] == SpawnOptions::kClosed) {
        ::close(static_cast<int>(i));
      } else if (::dup2(moved[i], static_cast<int>(i)) < 0) {
        fail(kStepDup);
      }
    }
    // Nothing else of the parent's leaks into the program.
    ::syscall(SYS_close_range, static_cast<unsigned>(first_free), ~0U, kCloseRangeCloexec);

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // Resets every changeable disposition to the default, or to ignore for the signals in
    // ignore_signals; SIGKILL and SIGSTOP cannot be changed.
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      sa.sa_handler = SIG_DFL;
      for (int ig : ignore) {
        if (ig == s) sa.sa_handler = SIG_IGN;
      }
      ::sigaction(s, &sa, nullptr);  // fails harmlessly for the C library's own signals
    }
    if (new_group && ::setpgid(0, 0) != 0) fail(kStepSetpgid);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(kStepChdir);
    // The child inherits the parent's blocked mask, such as the one BlockSignals sets; clearing it
    // keeps the program from starting with those signals blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(prog.c_str(), argv.data(), envp.data());
    fail(kStepExec);
  }

  ::close(errpipe[1]);
  if (devnull >= 0) ::close(devnull);
  if (new_group) ::setpgid(pid, pid);  // also from here, so the group exists when we return
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(errpipe[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  // End of file means that execve succeeded; a failed read also returns the pid.
  if (n <= 0) return pid;
  // The child reported a failure and exited with 127; reaping it leaves no zombie.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof f)) return Error::New(fmt::format("fork/exec {}: child failed", prog));
  switch (f.step) {
    case kStepChdir:
      return Error::New(fmt::format("chdir {}: {}", dir, ErrnoText(f.err)));
    case kStepSetpgid:
      return Error::New(fmt::format("fork/exec {}: setpgid: {}", prog, ErrnoText(f.err)));
    case kStepDup:
      return Error::New(fmt::format("fork/exec {}: dup: {}", prog, ErrnoText(f.err)));
    default:
      // kStepExec and any unknown step land here; ENOENT maps to NotFound.
      return Error::New(fmt::format("fork/exec {}: {}", prog, ErrnoText(f.err)),
                        f.err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
  }
}

std::string SignalText(int signo) {
  const char* s = ::strsignal(signo);
  // The strsignal text with its first letter lowercased, or "signal N" when strsignal gives
  // nothing.
  return common::text::LowerFirst(s ? s : fmt::format("signal {}", signo));
}

Error RunResult::Err() const {
  // exit_code is checked first: a zero code means no error, whatever term_signal holds.
  if (exit_code == 0) return {};
  if (term_signal != 0) return Error::New("signal: " + SignalText(term_signal));
  return Error::New(fmt::format("exit status {}", exit_code));
}

namespace {

// Owns one descriptor; Close resets it to -1, so a second Close or the destructor does nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads what is there now; false at end of stream or on an error.
bool ReadAvailable(int fd, std::string& out) {
  // The descriptor must be non-blocking: it is read in 64 KiB chunks until EAGAIN, which keeps the
  // stream open, while end of file or an error makes the caller close it.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void Reap(pid_t pid, int& status) {
  // Retries only on EINTR; any other error ends the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<RunResult> Run(Context& ctx, const RunOptions& o) {
  // A context that is already done starts nothing.
  if (ctx.Done()) return ctx.Err();
  int out_p[2], err_p[2] = {-1, -1};
  if (::pipe2(out_p, O_CLOEXEC) != 0) return Error::New(fmt::format("pipe: {}", ErrnoText(errno)));
  // The Fd wrappers close every pipe end on each early return.
  Fd out_r(out_p[0]), out_w(out_p[1]);
  Fd err_r, err_w;
  if (o.capture_stderr) {
    if (::pipe2(err_p, O_CLOEXEC) != 0) return Error::New(fmt::format("pipe: {}", ErrnoText(errno)));
    err_r.fd = err_p[0];
    err_w.fd = err_p[1];
  }
  // Standard input is a socket pair rather than a pipe so that writing to a
  // child that stopped reading fails with EPIPE (MSG_NOSIGNAL) instead of
  // raising SIGPIPE.
  Fd in_mine, in_child;
  if (!o.stdin_data.empty()) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      return Error::New(fmt::format("socketpair: {}", ErrnoText(errno)));
    }
    in_mine.fd = sp[0];
    // The child's end is shut for writing, so the child can only read from it.
    in_child.fd = sp[1];
    ::shutdown(in_child.fd, SHUT_WR);
  }
  SpawnOptions so = o.spawn;
  so.stdout_fd = out_w.fd;
  if (o.capture_stderr) so.stderr_fd = err_w.fd;
  if (in_child.fd >= 0) so.stdin_fd = in_child.fd;
  auto spawned = Spawn(so);
  // The parent drops its copies of the child's ends; otherwise the output pipes would never report
  // end of file.
  out_w.Close();
  err_w.Close();
  in_child.Close();
  if (!spawned) return spawned.error();
  RunResult res;
  res.pid = spawned.value();

  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  // Non-blocking, so ReadAvailable stops at EAGAIN and a send writes only what fits.
  if (err_r.fd >= 0) ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK);
  if (in_mine.fd >= 0) ::fcntl(in_mine.fd, F_SETFL, O_NONBLOCK);
  // pidfd_open may fail and leave -1; the loop then polls with a 20 ms timeout.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, res.pid, 0)));
  size_t in_off = 0;
  int status = 0;
  bool exited = false;
  int wake = ctx.WakeFd();

  while (!exited) {
    // At most stdout, stderr, stdin, the pidfd and the wake descriptor: five entries.
    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_r.fd >= 0) { i_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { i_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_mine.fd >= 0) { i_in = n; fds[n++] = {in_mine.fd, POLLOUT, 0}; }
    if (pidfd.fd >= 0) { i_pid = n; fds[n++] = {pidfd.fd, POLLIN, 0}; }
    int i_wake = n;
    fds[n++] = {wake, POLLIN, 0};
    // Without a pidfd (old kernels) the exit is looked for every 20 ms.
    int timeout = pidfd.fd >= 0 ? -1 : 20;
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r < 0) continue;
    // On cancellation the child is killed and reaped before the context's error is returned.
    if (fds[i_wake].revents) {
      ::kill(res.pid, SIGKILL);
      Reap(res.pid, status);
      return ctx.Err();
    }
    if (i_out >= 0 && fds[i_out].revents && !ReadAvailable(out_r.fd, res.stdout_data)) out_r.Close();
    if (i_err >= 0 && fds[i_err].revents && !ReadAvailable(err_r.fd, res.stderr_data)) err_r.Close();
    if (i_in >= 0 && fds[i_in].revents) {
      ssize_t w = ::send(in_mine.fd, o.stdin_data.data() + in_off, o.stdin_data.size() - in_off, MSG_NOSIGNAL);
      if (w > 0) in_off += static_cast<size_t>(w);
      // Closing after the last byte, or on a hard error, gives the child end of file on stdin.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= o.stdin_data.size()) in_mine.Close();
    }
    // waitpid runs when the pidfd is readable or, when there is no pidfd, on every pass.
    bool check = pidfd.fd < 0 || (i_pid >= 0 && fds[i_pid].revents);
    if (check) {
      pid_t w = ::waitpid(res.pid, &status, WNOHANG);
      if (w == res.pid) {
        exited = true;
      } else if (w < 0 && errno == ECHILD) {
        return Error::New("waitid: no child processes");
      }
    }
  }
  // Only a poll error leaves the loop without an exit.
  if (!exited) {
    ::kill(res.pid, SIGKILL);
    Reap(res.pid, status);
    return Error::New(fmt::format("wait: {}", ErrnoText(errno)));
  }
  // What the child wrote before it ended is in the pipes now; output of
  // descendants that outlive it is not waited for.
  if (out_r.fd >= 0) ReadAvailable(out_r.fd, res.stdout_data);
  if (err_r.fd >= 0) ReadAvailable(err_r.fd, res.stderr_data);
  // A child that neither exited nor was killed by a signal leaves both fields as they were
  // initialised.
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace common::proc
