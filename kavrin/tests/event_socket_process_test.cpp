// The event socket with real socket clients: a stale socket file, clients
// that answer pings, a client that stops reading, and the service ending
// while a writer waits on such a client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kavrin/testing/kavrin_process_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

bool isPing(const std::string& line) { return line.find("\"action\":\"ping\"") != std::string::npos; }

TEST(KavrinEventSocket, StaleSocketFileIsReplacedAtStart) {
  kavrin::testing::KavrinProcess k({}, [](const std::string& path) { std::ofstream(path) << "left over"; });
  int fd = kavrin::testing::ConnectUnix(k.socketPath());
  ASSERT_GE(fd, 0);
  auto line = kavrin::testing::ReadLine(fd, 5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(isPing(*line));
  ::close(fd);
}

// A client's own name is logged as it is, also when its path fills the
// whole address (then the kernel gives it back without a NUL after it).
TEST(KavrinEventSocket, AClientWhosePathFillsTheAddressIsLoggedByExactlyThatPath) {
  kavrin::testing::KavrinProcess k;
  kavrin::testing::TempDir dir{"kvc"};
  sockaddr_un addr{};
  std::string path = dir.path() + "/";
  path += std::string(sizeof addr.sun_path - path.size(), 'c');
  ASSERT_EQ(path.size(), sizeof addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, k.socketPath().c_str(), sizeof to.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::istringstream err(k.Stderr());
    for (std::string l; std::getline(err, l);)
      if (l.find("connected") != std::string::npos && l.find("cccc") != std::string::npos) line = l;
    if (line.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(line.empty()) << k.Stderr();
  EXPECT_THAT(line, HasSubstr(path));
  EXPECT_EQ(line.substr(line.find(path) + path.size()).find_first_not_of("\" \n"), std::string::npos) << line;
  ::close(fd);
}

// The socket of a running service is no leftover: a second service started
// on the same path fails its start-up and leaves the file to the first,
// which keeps serving on it; once the first is gone (killed, its file left
// behind) the path is free for the next.
TEST(KavrinEventSocket, ASecondServiceOnTheSamePathLeavesTheSocketToTheFirst) {
  auto first = std::make_unique<kavrin::testing::KavrinProcess>();
  const std::string path = first->socketPath();
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  kavrin::testing::TempDir base;
  auto second = kavrin::testing::RunKavrin(
      {"-base", base.path(), "-socket", path, "-port", std::to_string(kavrin::testing::FreePort())});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_THAT(second.err, HasSubstr("listen unix " + path + ": bind: Address already in use"));

  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the first service's socket file stays";
  EXPECT_EQ(after.st_ino, before.st_ino);
  int fd = kavrin::testing::ConnectUnix(path);
  ASSERT_GE(fd, 0);
  auto line = kavrin::testing::ReadLine(fd, 5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(isPing(*line));
  ::close(fd);

  EXPECT_EQ(first->Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(path)) << "a killed service leaves its file";
  kavrin::testing::KavrinProcess next({"-socket", path});
  fd = kavrin::testing::ConnectUnix(path);
  ASSERT_GE(fd, 0);
  line = kavrin::testing::ReadLine(fd, 5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(isPing(*line));
  ::close(fd);
  first.reset();
  EXPECT_EQ(next.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(path)) << "its own close removes it";
}

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Consumers that connect and close at once leave no threads behind (the
// writer ends when its peer has hung up, not at its next ping), and the
// socket file stays; a half-closed consumer is still served.
TEST(KavrinEventSocket, ConnectCloseChurnLeavesNoThreadsAndTheSocketFile) {
  kavrin::testing::KavrinProcess k;
  int first = kavrin::testing::ConnectUnix(k.socketPath());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(kavrin::testing::ReadLine(first, 5s).has_value());
  const int base = threadsOf(k.pid());
  ASSERT_GT(base, 0);
  for (int i = 0; i < 500; ++i) {
    int fd = kavrin::testing::ConnectUnix(k.socketPath());
    ASSERT_GE(fd, 0) << "connection " << i;
    ::close(fd);
  }
  const auto churned = std::chrono::steady_clock::now();
  int half = kavrin::testing::ConnectUnix(k.socketPath());
  ASSERT_GE(half, 0);
  ::shutdown(half, SHUT_WR);
  // The last ones may still be ending; on a loaded host that takes most of a
  // second. A writer that noticed the hang-up only at its first ping would
  // live 2 s past its connection, so the wait ends well before that.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(churned + 1500ms - std::chrono::steady_clock::now());
  int now = -1;
  kavrin::testing::Eventually([&] { return (now = threadsOf(k.pid())) <= base + 4; }, limit);
  EXPECT_LE(now, base + 4) << "threads before: " << base;
  EXPECT_TRUE(std::filesystem::exists(k.socketPath()));
  auto line = kavrin::testing::ReadLine(half, 5s);
  ASSERT_TRUE(line.has_value()) << "a half-closed consumer still gets its pings";
  EXPECT_TRUE(isPing(*line));
  ::close(half);
  ::close(first);
}

TEST(KavrinEventSocket, ClientAnsweringPongLinesStaysConnected) {
  kavrin::testing::KavrinProcess k;
  int fd = kavrin::testing::ConnectUnix(k.socketPath());
  ASSERT_GE(fd, 0);
  // Seven pings is past the limit of an unanswered client; a line that only
  // begins with "pong" counts as an answer too.
  for (int i = 0; i < 7; ++i) {
    auto line = kavrin::testing::ReadLine(fd, 5s);
    ASSERT_TRUE(line.has_value()) << "dropped after " << i << " pings";
    ASSERT_TRUE(isPing(*line));
    const char* answer = i % 2 ? "pong\n" : "pongs and more\n";
    ::send(fd, answer, std::strlen(answer), MSG_NOSIGNAL);
  }
  ::close(fd);
}

TEST(KavrinEventSocket, ClientThatStopsReadingIsDroppedWhileOthersReceiveEverything) {
  kavrin::testing::KavrinProcess k;
  // A node whose creation fails at the docker program (an argument it does
  // not know) stays registered without a container, and every start of it
  // fails at once: a cheap source of "start" events.
  kavrin::testing::TestNode n;
  n.dockerExtra = R"(,"extra_args":["--no-such-option-for-create"])";
  kavrin::testing::Cleanup cleanup;
  cleanup.Add(n);
  const std::string& node = n.id;
  auto created = k.Do("POST", "/api/v0/containers", n.Body());
  ASSERT_EQ(created.status, 400) << created.body;

  int stuck = kavrin::testing::ConnectUnix(k.socketPath());
  int reader = kavrin::testing::ConnectUnix(k.socketPath());
  ASSERT_GE(stuck, 0);
  ASSERT_GE(reader, 0);
  int small = 1;  // the kernel rounds this up to its minimum
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(kavrin::testing::ConsumersRegistered(k, 2));  // both before the first event

  constexpr int kStarts = 1500;
  std::atomic<int> seen{0};
  std::string stray;  // the first line that is not the node's start; the reader's until it is joined
  bool createSeen = false;  // the reader's
  std::thread readerTask([&] {
    while (seen < kStarts) {
      auto line = kavrin::testing::ReadLine(reader, 30s);
      if (!line) break;
      if (isPing(*line)) {
        ::send(reader, "pong\n", 5, MSG_NOSIGNAL);
        continue;
      }
      // The failed creation's own event may still have been on its way to
      // the consumers when this one was registered.
      if (!createSeen && line->find("\"id\":\"" + node + "\",\"action\":\"create\"") != std::string::npos) {
        createSeen = true;
        continue;
      }
      if (stray.empty() && line->find("\"id\":\"" + node + "\",\"action\":\"start\"") == std::string::npos)
        stray = *line;
      ++seen;
    }
  });
  for (int i = 0; i < kStarts; ++i) {
    auto r = k.Do("PUT", "/api/v0/containers/" + node + "/start");
    ASSERT_EQ(r.status, 400) << r.body;
  }
  readerTask.join();
  EXPECT_EQ(seen.load(), kStarts);
  EXPECT_EQ(stray, "") << "only the node's starts, one line each";

  // The client that never read was cut off: it can read what was buffered,
  // then the connection ends, well short of every event.
  int stuckLines = 0;
  while (kavrin::testing::ReadLine(stuck, 10s)) ++stuckLines;
  EXPECT_LT(stuckLines, kStarts);
  EXPECT_THAT(k.Stderr(), HasSubstr("event consumer done"));
  ::close(stuck);
  ::close(reader);
}

// A node whose every start fails at once, and requests that start it over
// and over from a few threads until told to stop: a steady flood of events.
struct StartFlood {
  explicit StartFlood(kavrin::testing::KavrinProcess& k) : k(k) {
    n.dockerExtra = R"(,"extra_args":["--no-such-option-for-create"])";
    cleanup.Add(n);
    auto created = k.Do("POST", "/api/v0/containers", n.Body());
    EXPECT_EQ(created.status, 400) << created.body;
  }
  ~StartFlood() { Stop(); }
  void Start() {
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([this] {
        while (!stop) {
          k.Do("PUT", "/api/v0/containers/" + n.id + "/start");
          ++done;
        }
      });
    }
  }
  void Stop() {
    stop = true;
    for (auto& t : tasks) t.join();
    tasks.clear();
  }
  kavrin::testing::KavrinProcess& k;
  kavrin::testing::TestNode n;
  kavrin::testing::Cleanup cleanup;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::thread> tasks;
};

// Shutting down while a writer waits for a consumer that stopped reading
// ends that writer as any other: "ctx done", no write failure logged.
TEST(KavrinEventSocket, ShutdownWhileAWriterWaitsOnAStuckConsumerLogsNoWriteFailure) {
  kavrin::testing::KavrinProcess k;
  StartFlood flood(k);
  int fd = kavrin::testing::ConnectUnix(k.socketPath());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(kavrin::testing::ConsumersRegistered(k, 1));
  flood.Start();
  // The consumer never reads: once what it has queued stops growing, the
  // writer is waiting for room (and drops it 5 s later).
  int queued = 0, before = -1;
  for (int i = 0; i < 200 && (queued == 0 || queued != before); ++i) {
    before = queued;
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::ioctl(fd, FIONREAD, &queued), 0);
  }
  ASSERT_GT(queued, 0);
  ASSERT_EQ(queued, before) << "the consumer's queue kept growing";
  EXPECT_EQ(k.Stop(), 0);
  flood.Stop();
  const std::string err = k.Stderr();
  const std::string tail = err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  EXPECT_THAT(err, Not(HasSubstr("ERROR write consumer remote"))) << tail;
  EXPECT_THAT(err, HasSubstr("INFO ctx done consumer remote")) << tail;
  EXPECT_THAT(err, Not(HasSubstr("write: i/o timeout"))) << "the consumer was not already dropped";
  ::close(fd);
}

}  // namespace
