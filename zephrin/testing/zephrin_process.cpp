/*
 * Runs the program as a child with its standard output and error in files of a test directory.
 * Tests can read that output, wait for log text, signal the child and collect its exit status.
 * WaitExit caches the status once the child is reaped. Signal and the destructor check that cache,
 * so they never act on a pid that has already been collected.
 */
#include "zephrin/testing/zephrin_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/proc/spawn.hpp"

extern char** environ;

namespace zephrin::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/zph-XXXXXX";
  // When mkdtemp fails, path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ZephrinBinary() {
  if (const char* b = std::getenv("ORRERY_BUILD_DIR"); b && *b) return std::string(b) + "/zephrin/zephrin";
  // Run by hand: the test programs sit beside the program.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "zephrin").string();
}

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Matches do not overlap: "aaa" holds "aa" once.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

common::Result<std::unique_ptr<ZephrinProcess>> ZephrinProcess::Start(const std::string& dir, Options o) {
  std::unique_ptr<ZephrinProcess> p(new ZephrinProcess());
  p->dir_ = dir;
  int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool drop = false;
    for (const auto& name : o.unset_env) drop |= kv.rfind(name + "=", 0) == 0;
    // An extra "FOO=1" drops an inherited "FOO=0" but not "FOOBAR=2", because the compared prefix
    // ends with '='. The extra is appended below, so it replaces the inherited value.
    for (const auto& extra : o.extra_env) drop |= kv.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
    if (!drop) env.push_back(kv);
  }
  for (const auto& extra : o.extra_env) env.push_back(extra);

  common::proc::SpawnOptions so;
  so.path = o.argv0.empty() ? ZephrinBinary() : o.argv0;
  so.args.push_back(so.path);
  so.args.insert(so.args.end(), o.args.begin(), o.args.end());
  so.env = env;
  so.stdout_fd = out;
  so.stderr_fd = err;
  auto pid = common::proc::Spawn(so);
  ::close(out);
  ::close(err);
  if (!pid) return pid.error();
  p->pid_ = *pid;
  return p;
}

ZephrinProcess::~ZephrinProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::string ZephrinProcess::Stdout() const { return readFile(dir_ + "/stdout"); }
std::string ZephrinProcess::Stderr() const { return readFile(dir_ + "/stderr"); }

int ZephrinProcess::CountLog(const std::string& text) const { return countOf(Stderr(), text); }

bool ZephrinProcess::WaitLog(const std::string& text, std::chrono::milliseconds limit, int times) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // This counts over the whole standard error file, read again every 20 ms, so lines written
    // before the call count too.
    if (CountLog(text) >= times) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ZephrinProcess::Signal(int signo) const {
  // Once WaitExit has a status, the child is reaped and its pid may belong to another process, so
  // no signal is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> ZephrinProcess::WaitExit(std::chrono::milliseconds limit) {
  // Later calls return the cached status, because waitpid cannot collect the same child twice.
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code and a signal gives its negated number: SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zephrin::testing
