// The shared test support: what each helper promises the tests built on it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/testing/file_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "common/testing/http_client_testing.hpp"
#include "common/testing/limits_testing.hpp"
#include "common/testing/loopback_server_testing.hpp"
#include "common/testing/port_testing.hpp"
#include "common/testing/program_testing.hpp"
#include "common/testing/read_testing.hpp"
#include "common/testing/request_testing.hpp"
#include "common/testing/send_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "common/testing/wait_testing.hpp"

namespace common::testing {
namespace {

using namespace std::chrono_literals;

// The inner scope ends d's life before the existence check below, which tests the removal.
TEST(TempDir, MadeAndRemovedWithItsContents) {
  std::string path;
  {
    TempDir d("tdt-");
    ASSERT_TRUE(d.ok());
    path = d.path();
    // rfind at position 0 matches only at the start, so this checks the prefix under the default
    // /tmp parent.
    EXPECT_EQ(path.rfind("/tmp/tdt-", 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(d / "a/b", path + "/a/b");
    // Neither a nor a/b exists yet, so this assertion requires WriteFile to create the parent
    // directories.
    ASSERT_TRUE(WriteFile(d / "a/b/c", "x"));
    EXPECT_EQ(ReadFile(d / "a/b/c"), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // mkdtemp fails under a missing parent; the object must still be usable, with ok() false and
  // path() empty.
  TempDir nowhere("x-", "/nonexistent-parent");
  EXPECT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.path(), "");
}

TEST(FileHelpers, ReadMissingAndCount) {
  EXPECT_EQ(ReadFile("/nonexistent/file"), "");
  // Matches do not overlap: "ab" occurs at 0, 3 and 6, "aaaa" holds two "aa", not three, and an
  // empty needle counts 0.
  EXPECT_EQ(CountOf("abcabcab", "ab"), 3);
  EXPECT_EQ(CountOf("aaaa", "aa"), 2);
  EXPECT_EQ(CountOf("abc", ""), 0);
}

TEST(FreePort, CanBeBoundOnTheLoopback) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  // The port is bound again on the IPv6 loopback, so FreePort's port must be free there too.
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
  // The flag turns true after about 50ms; the 20s limit is only a bound for it happening at all.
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
  // Exit status 3 with no signal, and stdout and stderr kept apart.
  auto run = RunProgram(shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.status.code, 3);
  EXPECT_EQ(run.status.signal, 0);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err\n");

  // exec replaces the shell with sleep, so SIGTERM reaches sleep itself; "ready" shows the script
  // has started.
  auto p = Program::Start(shell("echo ready >&2; exec sleep 60"));
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->WaitStderr("ready", 20s));
  EXPECT_FALSE((*p)->WaitExit(0ms));
  (*p)->Signal(SIGTERM);
  auto st = (*p)->WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGTERM);

  // The 100ms limit ends long before sleep 60, so the run must be marked timed out and killed with
  // SIGKILL.
  auto slow = RunProgram(shell("exec sleep 60"), 100ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.status.signal, SIGKILL);

  ProgramOptions absent;
  absent.path = "/nonexistent/program";
  auto missing = RunProgram(std::move(absent));
  // A program that cannot be started shows in error, not in the exit status.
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
    // wc -c counts the bytes of stdin: "hello\n" is 6 and an empty stdin 0; if wc fails, the
    // assignment fails and the script prints "failed".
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
  // $0 shows argv0; the inherited GONE must be removed, KEPT overridden by extra_env and NEW
  // added.
  ProgramOptions o = shell("echo \"$0 ${PROGRAM_TESTING_GONE:-unset} $PROGRAM_TESTING_KEPT $PROGRAM_TESTING_NEW\"");
  o.argv0 = "renamed";
  o.unset_env = {"PROGRAM_TESTING_GONE"};
  o.extra_env = {"PROGRAM_TESTING_NEW=new", "PROGRAM_TESTING_KEPT=replaced"};
  o.dir = d.path();
  auto run = RunProgram(std::move(o));
  EXPECT_EQ(run.out, "renamed unset replaced new\n");
  // This requires the child's standard output also to be kept in a file named stdout in o.dir.
  EXPECT_EQ(ReadFile(d / "stdout"), run.out);
  ::unsetenv("PROGRAM_TESTING_GONE");
  ::unsetenv("PROGRAM_TESTING_KEPT");
}

TEST(ReadWithADeadline, TakesWhatWasAskedForAndEndsAtTheLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto put = [&](std::string_view text) { ASSERT_EQ(::send(fds[1], text.data(), text.size(), 0), ssize_t(text.size())); };
  // One send puts all pieces in the socket at once, so each reader must stop at its own boundary.
  put("one\ntwo\nrest");
  EXPECT_EQ(ReadLine(fds[0], 1s), "one\n");
  EXPECT_EQ(ReadExactly(fds[0], 3, 1s), "two");
  std::string got;
  // ReadUntil appends to `got` and may take more than the marker: it ends holding "\nrest", past
  // "re".
  EXPECT_TRUE(ReadUntil(fds[0], got, "re", 1s));
  EXPECT_EQ(got, "\nrest");

  // Nothing more comes: each ends at its limit, with what it had.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadUntil(fds[0], got, "never", 100ms));
  EXPECT_EQ(ReadLine(fds[0], 100ms), std::nullopt);
  EXPECT_EQ(ReadExactly(fds[0], 10, 100ms), std::nullopt);
  std::string none;
  EXPECT_EQ(ReadSome(fds[0], none, DeadlineIn(100ms)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_FALSE(ReadToEnd(fds[0], none, 100ms)) << "not ended yet";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(ReadSome(fds[0], none, DeadlineIn(0ms)), -1) << "no read once the deadline has passed";

  put("tail");
  ::close(fds[1]);
  std::string rest;
  EXPECT_TRUE(ReadToEnd(fds[0], rest, 1s));
  EXPECT_EQ(rest, "tail");
  EXPECT_EQ(got, "\nrest");
  EXPECT_EQ(ReadSome(fds[0], rest, DeadlineIn(1s)), 0) << "the end";
  ::close(fds[0]);
}

TEST(ReadWithADeadline, QuietUntilSomethingComes) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Quiet holds when nothing arrives within the limit; pending data or the end of the stream make
  // it false.
  EXPECT_TRUE(Quiet(fds[0], 100ms));
  ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
  EXPECT_FALSE(Quiet(fds[0], 1s));
  std::string got;
  EXPECT_EQ(ReadSome(fds[0], got, DeadlineIn(1s)), 1) << "Quiet takes nothing";
  ::close(fds[1]);
  EXPECT_FALSE(Quiet(fds[0], 1s)) << "the end is not quiet";
  ::close(fds[0]);
}

TEST(PasteUntilFull, StopsWhereThePeerStopsTaking) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // 1u << 20 is 16384 whole 64-byte lines, so nothing is rounded; with fds[1] unread, only the
  // socket buffers take anything.
  const size_t left = PasteUntilFull(fds[0], 1u << 20, 200ms);
  EXPECT_GT(left, 0u) << "a peer that reads nothing takes only what lies between";
  EXPECT_LT(left, size_t{1} << 20);
  // What it took is whole lines of the paste.
  std::string got;
  // Drains what reached fds[1]: Quiet with no wait is false while bytes are pending.
  while (Quiet(fds[1], 0ms) == false && ReadSome(fds[1], got, DeadlineIn(1s)) > 0) {
  }
  // Nothing is lost between the two sides: taken plus left is the whole paste.
  EXPECT_EQ(got.size() + left, size_t{1} << 20);
  EXPECT_EQ(got.substr(0, 64), std::string(63, 'x') + "\n");

  // A peer that reads everything takes all of it.
  std::thread reader([&] {
    std::string all;
    // The reader stops after 1 MiB, the size of this second, fresh paste.
    while (all.size() < (1u << 20) && ReadSome(fds[1], all, DeadlineIn(30s)) > 0) {
    }
  });
  // With a reader, the 30s quiet limit is never reached, and every byte is taken.
  EXPECT_EQ(PasteUntilFull(fds[0], 1u << 20, 30s), 0u);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(MakeRequest, ATargetAsTheServerSplitsIt) {
  // %2F stays escaped in both paths: MakeRequest splits the target but decodes nothing.
  auto r = MakeRequest("GET", "/a%2Fb?x=1&y", "body");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a%2Fb?x=1&y");
  EXPECT_EQ(r.raw_path, "/a%2Fb");
  EXPECT_EQ(r.route_path, "/a%2Fb");
  EXPECT_EQ(r.query, "x=1&y");
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.body, "body");
  ASSERT_NE(r.ctx, nullptr);
  EXPECT_FALSE(r.ctx->Done());
  auto plain = MakeRequest("POST", "/p");
  EXPECT_EQ(plain.raw_path, "/p");
  EXPECT_EQ(plain.query, "");
  EXPECT_EQ(plain.body, "");
}

TEST(FuzzInput, ALeadByteAndTheRest) {
  const uint8_t data[] = {7, 'a', 'b'};
  auto [first, rest] = SplitLeadByte(data, sizeof data);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(rest, "ab");
  auto [none, empty] = SplitLeadByte(data, 0);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(empty, "");
  // At most 2 parts split on "\n--\n": the later separator stays inside the last part.
  EXPECT_EQ(Parts("a\n--\nb\n--\nc", 2), (std::vector<std::string_view>{"a", "b\n--\nc"}));
}

// Under the limit no thread starts, also where a thread has ended before:
// glibc keeps that thread's stack for the next one, which must not find it.
TEST(LimitAddressSpace, NoThreadStartsAfterItEvenWhereAThreadHasEnded) {
  // Runs and ends a thread before the fork, so the child begins in the state the test is about.
  std::thread([] {}).join();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!LimitAddressSpace(1u << 20)) ::_exit(10);
    try {
      // Under a 1 MiB limit std::thread must fail to start, throwing std::system_error.
      std::thread t([] {});
      t.join();
      ::_exit(11);
    } catch (const std::system_error&) {
      ::_exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: a thread started";
}

TEST(LoopbackServer, ServesEachConnectionOnTCPAndUNIXSockets) {
  auto echo = [](LoopbackServer::Socket& s) {
    char b[64];
    boost::system::error_code ec;
    for (;;) {
      size_t n = s.read_some(boost::asio::buffer(b), ec);
      if (ec) return;
      boost::asio::write(s, boost::asio::buffer(b, n), ec);
    }
  };
  LoopbackServer tcp(echo);
  ASSERT_GT(tcp.Port(), 0);
  TempDir d("lbs-");
  LoopbackServer local(echo, LoopbackServer::UnixSocket{d / "s.sock"});
  int a = ConnectLoopback(tcp.Port(), true);
  ASSERT_GE(a, 0);
  int b = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = d / "s.sock";
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  for (int fd : {a, b}) {
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(ReadExactly(fd, 4, 10s), "ping");
  }
  // The server drops its client; the next one is served.
  tcp.Drop();
  std::string rest;
  // EOF shows that Drop closed the server's side of the first connection.
  EXPECT_TRUE(ReadToEnd(a, rest, 10s));
  ::close(a);
  a = ConnectLoopback(tcp.Port(), true);
  ASSERT_EQ(::send(a, "again", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(ReadExactly(a, 5, 10s), "again");
  ::close(a);
  ::close(b);
}

TEST(LoopbackServer, DestroyedWhileItsFunctionWaits) {
  std::atomic<int> served{0};
  int fd = -1;
  {
    // The handler names s, but it runs only once a connection arrives, after s is built.
    LoopbackServer s([&](LoopbackServer::Socket&) {
      ++served;
      EXPECT_FALSE(s.StopRequested());
      // Blocks the serving thread until the server stops; leaving the scope must end this wait.
      s.WaitForStop();
    });
    fd = ConnectLoopback(s.Port(), true);
    ASSERT_GE(fd, 0);
    // Waits until the handler is inside, so destruction meets a blocked handler.
    ASSERT_TRUE(WaitFor([&] { return served == 1; }, 10s));
  }
  std::string rest;
  EXPECT_TRUE(ReadToEnd(fd, rest, 10s)) << "the connection is closed with the server";
  ::close(fd);
}

}  // namespace
}  // namespace common::testing
