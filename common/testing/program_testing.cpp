/*
 * Program::Start prepares argv, the environment and the standard descriptors, spawns the child and
 * keeps its pid; the other methods read the output files back or reap the child. status_ is set
 * once the child is reaped, by WaitExit or Kill, and from then on Signal, Kill and the destructor
 * leave the pid alone. RunProgram chains Start, WaitExit and, on timeout, Kill, then reads both
 * outputs.
 */
#include "common/testing/program_testing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/proc/spawn.hpp"
#include "common/testing/file_testing.hpp"
#include "common/text/errno_text.hpp"

extern char** environ;

namespace common::testing {

namespace {

// This process's environment with the changes of `o`.
std::vector<std::string> environment(const ProgramOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool drop = false;
    // Matching "NAME=" as a prefix keeps unsetting "PATH" from also dropping a variable such as
    // "PATHEXT".
    for (const auto& name : o.unset_env) drop |= kv.rfind(name + "=", 0) == 0;
    // Each extra entry removes the inherited variable with the same key, e.g. "HOME=/x" drops
    // "HOME=..." before "HOME=/x" is appended below.
    for (const auto& extra : o.extra_env) drop |= kv.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
    if (!drop) env.push_back(kv);
  }
  env.insert(env.end(), o.extra_env.begin(), o.extra_env.end());
  return env;
}

ExitStatus statusOf(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  // A reaped child satisfies only one of these, so the other field keeps its default of -1 or 0.
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Opens a descriptor for the caller to close; -1 with errno on failure.
int openFor(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0600); }

}  // namespace

common::Result<std::unique_ptr<Program>> Program::Start(ProgramOptions o) {
  std::unique_ptr<Program> p(new Program());
  if (o.dir.empty()) {
    p->own_dir_ = std::make_unique<TempDir>("prog-");
    if (!p->own_dir_->ok()) return common::Error::New("mkdtemp: " + common::text::ErrnoText(errno));
    o.dir = p->own_dir_->path();
  }
  p->dir_ = o.dir;

  common::proc::SpawnOptions so;
  so.path = o.path;
  so.args.push_back(o.argv0.empty() ? o.path : o.argv0);
  so.args.insert(so.args.end(), o.args.begin(), o.args.end());
  so.no_args = o.no_args;
  so.env = environment(o);

  // Only descriptors that opened are kept, so the parent closes exactly those after the spawn,
  // whether or not it ran.
  std::vector<int> fds;
  auto open = [&](const std::string& path, int flags) {
    int fd = openFor(path, flags);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  };
  so.stdout_fd = open(o.dir + "/stdout", O_WRONLY | O_CREAT | O_TRUNC);
  so.stderr_fd = open(o.dir + "/stderr", O_WRONLY | O_CREAT | O_TRUNC);
  switch (o.input) {
    case Input::Null: break;
    case Input::Text:
      WriteFile(o.dir + "/stdin", o.input_text);
      so.stdin_fd = open(o.dir + "/stdin", O_RDONLY);
      break;
    case Input::Directory: so.stdin_fd = open(o.dir, O_RDONLY | O_DIRECTORY); break;
    case Input::Closed: so.stdin_fd = common::proc::SpawnOptions::kClosed; break;
  }
  common::Error failed;
  if (so.stdout_fd < 0 || so.stderr_fd < 0 || (o.input != Input::Null && o.input != Input::Closed && so.stdin_fd < 0)) {
    failed = common::Error::New("open in " + o.dir + ": " + common::text::ErrnoText(errno));
  }
  // A failed open skips the spawn, but the descriptors already opened are still closed on the next
  // line.
  common::Result<pid_t> pid = failed ? common::Result<pid_t>(failed) : common::proc::Spawn(so);
  for (int fd : fds) ::close(fd);
  if (!pid) return pid.error();
  p->pid_ = *pid;
  return p;
}

Program::~Program() {
  // Only a child not yet reaped is killed; after reaping, the pid may belong to another process.
  if (pid_ > 0 && !status_) Kill();
}

std::string Program::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Program::Stderr() const { return ReadFile(dir_ + "/stderr"); }

int Program::CountStderr(const std::string& text) const { return CountOf(Stderr(), text); }

bool Program::WaitStderr(const std::string& text, std::chrono::milliseconds limit, int times) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each check rereads the whole stderr file; at 20 ms per round, a 10 s limit allows about 500
    // checks.
    if (CountStderr(text) >= times) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Program::Signal(int signo) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<ExitStatus> Program::WaitExit(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = statusOf(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      // Reaped by someone else: the status is lost.
      status_ = ExitStatus{};
      return status_;
    }
    // With a zero limit, end is already reached after the first waitpid, so the call is a single
    // look.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ExitStatus Program::Kill() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Blocks until the killed child is reaped; EINTR retries, and any other error records an empty
  // status.
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      status_ = ExitStatus{};
      return *status_;
    }
  }
  status_ = statusOf(st);
  return *status_;
}

ProgramRun RunProgram(ProgramOptions o, std::chrono::milliseconds limit) {
  ProgramRun run;
  auto p = Program::Start(std::move(o));
  if (!p) {
    run.error = p.error().Message();
    return run;
  }
  auto st = (*p)->WaitExit(limit);
  if (!st) {
    run.timed_out = true;
    // Kill reaps the child, so the status of the killed program still fills run.status.
    st = (*p)->Kill();
  }
  run.status = *st;
  run.out = (*p)->Stdout();
  run.err = (*p)->Stderr();
  return run;
}

}  // namespace common::testing
