/*
 * Tests Spawn and Run against real programs (sh, cat, echo, touch, sleep) and checks their output,
 * exit status, signal state, descriptors, process group and error texts. RunArgs wraps Run with a
 * context that ends after kPatience. Tests that call Spawn directly reap their children with
 * waitpid themselves. The signal test puts the mask and the SIGPIPE action back once the child has
 * run, and the descriptor test closes 57.
 */
#include "common/proc/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/temp_dir_testing.hpp"

namespace common::proc {
namespace {

// Bounds each Run and the canceller's wait for its pid file, so a child that hangs fails the test
// instead of blocking it.
constexpr auto kPatience = std::chrono::seconds(30);

using common::testing::TempDir;

// args[0] is both the program path and argv[0], so args must not be empty. `o` is taken by value,
// which leaves the caller's options unchanged.
Result<RunResult> RunArgs(std::vector<std::string> args, RunOptions o = {}) {
  o.spawn.path = args[0];
  o.spawn.args = std::move(args);
  auto ctx = Context::WithTimeout(Context::Background(), kPatience);
  return Run(*ctx, o);
}

// The hexadecimal mask of one "SigXxx:" line of /proc/<pid>/status.
uint64_t StatusMask(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test. stoull skips the tab after the colon and reads
    // hexadecimal, so "SigBlk:\t0000000000000000" gives 0.
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " in " << status;
  return 0;
}

// The status masks put signal 1 at bit 0, so SIGKILL (9) is 1 << 8 = 256.
uint64_t Bit(int signo) { return 1ull << (signo - 1); }

TEST(Run, CollectsOutputAndStatus) {
  RunOptions o;
  o.capture_stderr = true;
  auto r = RunArgs({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "out\n");
  EXPECT_EQ(r->stderr_data, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->Err().Message(), "exit status 3");

  auto ok = RunArgs({"/bin/echo", "-n", "id123"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Success());
  EXPECT_FALSE(ok->Err());
  EXPECT_EQ(ok->stdout_data, "id123");

  // The shell kills itself, so the result carries SIGKILL in term_signal rather than an exit
  // status.
  auto killed = RunArgs({"/bin/sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->term_signal, SIGKILL);
  EXPECT_EQ(killed->Err().Message(), "signal: killed");
}

TEST(Run, LargeOutputAndInput) {
  RunOptions o;
  // 1 MiB is more than a Linux pipe holds by default. If Run wrote all of the input before reading
  // any output, it and cat would block each other.
  o.stdin_data = std::string(1 << 20, 'q');
  auto r = RunArgs({"/bin/cat"}, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, o.stdin_data);
  // Without data, standard input is empty rather than inherited.
  auto empty = RunArgs({"/bin/cat"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stdout_data, "");
}

TEST(Run, ChildThatStopsReadingItsInput) {
  RunOptions o;
  // The shell closes its standard input and exits without reading any of the 8 MiB. Run must still
  // succeed and return what the shell printed.
  o.stdin_data = std::string(8 << 20, 'q');
  auto r = RunArgs({"/bin/sh", "-c", "exec 0<&-; echo closed"}, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "closed\n");
}

TEST(Run, CancellationKillsTheChild) {
  TempDir dir;
  std::string pidfile = dir.path() + "/pid";
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    auto until = std::chrono::steady_clock::now() + kPatience;
    // The file can exist as soon as the redirection creates it. The extra 20 ms below gives the
    // shell time to write the number and exec sleep.
    while (!std::filesystem::exists(pidfile) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->Cancel();
  });
  RunOptions o;
  o.spawn.path = "/bin/sh";
  // Because of exec, the pid written to the file belongs to sleep, which is the process Run waits
  // for and kills.
  o.spawn.args = {"sh", "-c", "echo $$ > " + pidfile + "; exec sleep 600"};
  auto r = proc::Run(*ctx, o);
  // The thread holds `ctx` by reference, so it is joined before anything else runs.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().Message(), "context canceled");
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: the pid no longer exists, not even as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The context's error is returned even for a program that would succeed.
TEST(Run, AlreadyCancelledRunsNothing) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  RunOptions o;
  o.spawn.path = "/bin/true";
  auto r = proc::Run(*ctx, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

TEST(Spawn, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  RunOptions o;
  o.spawn.dir = dir.path();
  o.spawn.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  // The shell sets PWD, SHLVL and _ itself, so they are filtered out. sort fixes the order, which
  // leaves only the two given entries after the pwd line.
  auto r = RunArgs({"/bin/sh", "-c", "pwd; env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' | sort"}, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, dir.path() + "\nONLY=this\nPATH=/usr/bin:/bin\n");

  ::setenv("SPAWN_TEST_INHERITED", "yes", 1);
  auto inherited = RunArgs({"/bin/sh", "-c", "echo $SPAWN_TEST_INHERITED"});
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->stdout_data, "yes\n");
}

TEST(Spawn, ProcessGroup) {
  // With its own group the child's pgid equals its pid; otherwise it shares the test's group. Each
  // sleep is killed and reaped so that none outlives the loop.
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group);
    SpawnOptions o;
    o.path = "/bin/sleep";
    o.args = {"sleep", "600"};
    o.new_process_group = own_group;
    auto pid = Spawn(o);
    ASSERT_TRUE(pid) << pid.error().Message();
    pid_t group = ::getpgid(pid.value());
    if (own_group) {
      EXPECT_EQ(group, pid.value());
    } else {
      EXPECT_EQ(group, ::getpgrp());
    }
    ::kill(pid.value(), SIGKILL);
    int status = 0;
    ::waitpid(pid.value(), &status, 0);
  }
}

TEST(Spawn, SignalsOfTheChild) {
  // This process blocks and ignores signals the way the programs do; the
  // child must start clean, except for what it is asked to ignore.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  // Together with the mask above, this mirrors what the programs do. The mask is per-thread, and
  // the forked child starts from the calling thread's mask.
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);

  RunOptions o;
  o.spawn.ignore_signals = {SIGUSR1};
  // cat reports its own masks, which are the state the child started with.
  auto r = RunArgs({"/bin/cat", "/proc/self/status"}, o);

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(StatusMask(r->stdout_data, "SigBlk"), 0u);
  uint64_t ignored = StatusMask(r->stdout_data, "SigIgn");
  EXPECT_TRUE(ignored & Bit(SIGUSR1));
  EXPECT_FALSE(ignored & Bit(SIGPIPE));
}

TEST(Spawn, DescriptorsAreNotInherited) {
  // A descriptor without close-on-exec, as a careless library might leave.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // A descriptor made by dup2 never has close-on-exec, so 57 survives exec unless Spawn closes it.
  // `extra` has O_CLOEXEC yet must still appear as 3.
  ASSERT_EQ(::dup2(leaked, 57), 57);
  ::close(leaked);
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  RunOptions o;
  o.spawn.extra_fds = {extra};
  auto r = RunArgs({"/bin/sh", "-c", "ls /proc/self/fd/57 2>/dev/null || echo gone; ls /proc/self/fd/3 >/dev/null && echo three"}, o);
  ::close(57);
  ::close(extra);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "gone\nthree\n");
}

TEST(Spawn, StandardDescriptorsMayCrossOver) {
  // The caller's descriptors for the child's 1 and 2 are given swapped.
  TempDir dir;
  std::string a = dir.path() + "/a", b = dir.path() + "/b";
  int fa = ::open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int fb = ::open(b.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"sh", "-c", "echo to-out; echo to-err >&2"};
  // The child's output goes to b and its error output to a, so a ends up holding "to-err" and b
  // holds "to-out".
  o.stdout_fd = fb;
  o.stderr_fd = fa;
  auto pid = Spawn(o);
  ASSERT_TRUE(pid);
  int status = 0;
  ::waitpid(pid.value(), &status, 0);
  ::close(fa);
  ::close(fb);
  std::ifstream ia(a), ib(b);
  std::string la, lb;
  std::getline(ia, la);
  std::getline(ib, lb);
  EXPECT_EQ(la, "to-err");
  EXPECT_EQ(lb, "to-out");
}

TEST(Spawn, ClosedStandardInputAndNoArguments) {
  RunOptions closed;
  closed.spawn.stdin_fd = SpawnOptions::kClosed;
  // readlink fails on the closed descriptor 0, so the shell prints "closed".
  auto r = RunArgs({"/bin/sh", "-c", "readlink /proc/self/fd/0 || echo closed"}, closed);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "closed\n");

  // The shell without arguments reads its commands from standard input; its
  // own command line holds no name (newer kernels give such a program one
  // empty argument).
  RunOptions none;
  none.spawn.no_args = true;
  // "\\000" reaches tr as \000, the NUL byte. After the NULs are deleted, no byte of the command
  // line remains, and wc -c prints 0.
  none.stdin_data = "tr -d '\\000' < /proc/$$/cmdline | wc -c\n";
  r = RunArgs({"/bin/sh"}, none);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "0\n");
}

TEST(Spawn, FailuresComeBackAsErrors) {
  struct Case {
    std::string path, dir, want;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/prog", "", "fork/exec /nonexistent/prog: no such file or directory"},
      {"/etc/passwd", "", "fork/exec /etc/passwd: permission denied"},
      {"/bin/true", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
      {"no-such-program-here", "", "exec: \"no-such-program-here\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SpawnOptions o;
    o.path = c.path;
    o.dir = c.dir;
    auto pid = Spawn(o);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().Message(), c.want);
  }
  // A name found through PATH runs.
  auto r = RunArgs({"true"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success());
}

TEST(Spawn, TextsWithANulAreRefusedNotShortened) {
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  const std::string nul("a\0b", 3);
  // Each would run "touch <marker>" with a text that the kernel reads only
  // up to its NUL.
  struct Case {
    const char* what;
    SpawnOptions o;
  };
  std::vector<Case> cases(4);
  for (auto& c : cases) {
    c.o.path = "/usr/bin/touch";
    c.o.args = {"touch", marker};
  }
  cases[0].what = "argument";
  // Cut at the NUL, this argument would be dir/xa, which the check on "/xa" below watches for.
  cases[0].o.args.push_back(dir.path() + "/x" + nul);
  cases[1].what = "path";
  // nul.substr(1) is "\0b", so the kernel would read the path only as far as "/usr/bin/touch" and
  // run it.
  cases[1].o.path = "/usr/bin/touch" + nul.substr(1);
  cases[2].what = "variable";
  cases[2].o.env = std::vector<std::string>{"A=" + nul};
  cases[3].what = "directory";
  cases[3].o.dir = dir.path() + nul;
  for (const auto& c : cases) {
    auto pid = Spawn(c.o);
    ASSERT_FALSE(pid) << c.what;
    EXPECT_EQ(pid.error().Message(), "fork/exec /usr/bin/touch: invalid argument") << c.what;
    // Neither the marker nor xa exists afterwards, which shows that touch did not run.
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/xa")) << c.what;
  }
}

}  // namespace
}  // namespace common::proc
