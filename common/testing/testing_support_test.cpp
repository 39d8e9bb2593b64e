// The shared test support: what each helper promises the tests built on it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/testing/file_testing.hpp"
#include "common/testing/port_testing.hpp"
#include "common/testing/program_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "common/testing/wait_testing.hpp"

namespace common::testing {
namespace {

using namespace std::chrono_literals;

TEST(TempDir, MadeAndRemovedWithItsContents) {
  std::string path;
  {
    TempDir d("tdt-");
    ASSERT_TRUE(d.ok());
    path = d.path();
    EXPECT_EQ(path.rfind("/tmp/tdt-", 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(d / "a/b", path + "/a/b");
    ASSERT_TRUE(WriteFile(d / "a/b/c", "x"));
    EXPECT_EQ(ReadFile(d / "a/b/c"), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  TempDir nowhere("x-", "/nonexistent-parent");
  EXPECT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.path(), "");
}

TEST(FileHelpers, ReadMissingAndCount) {
  EXPECT_EQ(ReadFile("/nonexistent/file"), "");
  EXPECT_EQ(CountOf("abcabcab", "ab"), 3);
  EXPECT_EQ(CountOf("aaaa", "aa"), 2);
  EXPECT_EQ(CountOf("abc", ""), 0);
}

TEST(FreePort, CanBeBoundOnTheLoopback) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(WaitFor, TrueOnceTheConditionHoldsFalseAfterTheLimit) {
  std::atomic<bool> flag{false};
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;
  });
  EXPECT_TRUE(WaitFor([&] { return flag.load(); }, 20s));
  t.join();
  EXPECT_FALSE(WaitFor([] { return false; }, 50ms));
}

ProgramOptions shell(const std::string& script) {
  ProgramOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(Program, OutputStatusAndSignals) {
  auto run = RunProgram(shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.status.code, 3);
  EXPECT_EQ(run.status.signal, 0);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err\n");

  auto p = Program::Start(shell("echo ready >&2; exec sleep 60"));
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->WaitStderr("ready", 20s));
  EXPECT_FALSE((*p)->WaitExit(0ms));
  (*p)->Signal(SIGTERM);
  auto st = (*p)->WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGTERM);

  auto slow = RunProgram(shell("exec sleep 60"), 100ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.status.signal, SIGKILL);

  ProgramOptions absent;
  absent.path = "/nonexistent/program";
  auto missing = RunProgram(std::move(absent));
  EXPECT_NE(missing.error, "");
}

TEST(Program, StandardInputKinds) {
  const struct {
    Input input;
    const char* want;
  } cases[] = {
      {Input::Null, "0"},
      {Input::Text, "6"},
      {Input::Directory, "failed"},
      {Input::Closed, "failed"},
  };
  for (const auto& c : cases) {
    ProgramOptions o = shell("n=$(wc -c 2>/dev/null) && echo $n || echo failed");
    o.input = c.input;
    o.input_text = "hello\n";
    auto run = RunProgram(std::move(o));
    EXPECT_EQ(run.out, std::string(c.want) + "\n") << static_cast<int>(c.input);
  }
}

TEST(Program, ArgumentsEnvironmentAndDirectory) {
  ::setenv("PROGRAM_TESTING_GONE", "1", 1);
  ::setenv("PROGRAM_TESTING_KEPT", "kept", 1);
  TempDir d;
  ProgramOptions o = shell("echo \"$0 ${PROGRAM_TESTING_GONE:-unset} $PROGRAM_TESTING_KEPT $PROGRAM_TESTING_NEW\"");
  o.argv0 = "renamed";
  o.unset_env = {"PROGRAM_TESTING_GONE"};
  o.extra_env = {"PROGRAM_TESTING_NEW=new", "PROGRAM_TESTING_KEPT=replaced"};
  o.dir = d.path();
  auto run = RunProgram(std::move(o));
  EXPECT_EQ(run.out, "renamed unset replaced new\n");
  EXPECT_EQ(ReadFile(d / "stdout"), run.out);
  ::unsetenv("PROGRAM_TESTING_GONE");
  ::unsetenv("PROGRAM_TESTING_KEPT");
}

}  // namespace
}  // namespace common::testing
