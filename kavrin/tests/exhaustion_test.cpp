// The kavrin program when its threads run out: started with an address-space
// limit, or as an unprivileged user with a process limit, and given more idle
// HTTP connections or event consumers than it can start threads for, it
// closes those it cannot serve with an ERROR line, stays up and answers again
// once they are gone. And a client that connects to the event socket and
// closes at once, over and over, leaves no threads behind and never takes
// the socket file away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/http_client_testing.hpp"
#include "kavrin/testing/kavrin_process_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A field of /proc/<pid>/status ("Threads", "VmSize"), or -1.
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The names of the process's threads, for a failure's message.
std::string threadNames(pid_t pid) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out += name + " ";
  }
  return out;
}

// The program's thread count once it holds still, or -1. Connects to the
// HTTP port succeed from the server's listen on, before its monitor thread
// has started; it has once a request has been answered. Then two looks
// 200 ms apart agree (the request's own thread has ended by then).
long settledThreads(KavrinProcess& k) {
  if (k.Get("/api/v0/ready").status != 200) return -1;
  for (int i = 0; i < 50; ++i) {
    const long first = procStatus(k.pid(), "Threads");
    std::this_thread::sleep_for(200ms);
    const long second = procStatus(k.pid(), "Threads");
    if (first == second) return second;
  }
  return -1;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

enum class Limit { AddressSpace, Processes };
enum class Kind { Http, Events };

struct Case {
  const char* name;
  Limit limit;
  Kind kind;
  int connections;
  const char* error;  // what the ERROR lines say
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KavrinExhaustion : public ::testing::TestWithParam<Case> {};

TEST_P(KavrinExhaustion, ConnectionsPastTheThreadsCostOnlyThemselves) {
  const Case& c = GetParam();
  std::vector<std::string> launcher;
  std::function<void(const std::string&)> prepare;
  if (c.limit == Limit::Processes) {
    // As a user of this test alone (the limit counts every thread of the
    // user), with room for a few dozen threads besides its own; the private
    // directory must be the user's to write.
    const std::string uid = std::to_string(240000 + ::getpid() % 10000);
    launcher = {"prlimit", "--nproc=48:48", "setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                       "--"};
    prepare = [](const std::string& socket) {
      std::string dir = socket.substr(0, socket.rfind('/'));
      for (const auto& d : {dir, dir + "/base", dir + "/images"}) ::chmod(d.c_str(), 0777);
    };
  }
  KavrinProcess k({}, prepare, launcher);
  // Taken before the address-space limit: the server's own threads are then
  // in the size the limit starts from, and its room is the connections'.
  const long threadsBefore = settledThreads(k);
  ASSERT_GT(threadsBefore, 0) << threadNames(k.pid()) << k.Stderr();
  if (c.limit == Limit::AddressSpace) {
    // Room for its heap to grow a little and for a few more threads (each
    // takes a stack, and a heap arena of its own).
    long vm = procStatus(k.pid(), "VmSize");
    ASSERT_GT(vm, 0);
    rlim_t room = static_cast<rlim_t>(vm + 400 * 1024) * 1024;
    rlimit lim{room, room};
    ASSERT_EQ(::prlimit(k.pid(), RLIMIT_AS, &lim, nullptr), 0) << std::strerror(errno);
  }

  std::vector<int> fds;
  for (int i = 0; i < c.connections; ++i) {
    int fd = c.kind == Kind::Http ? common::testing::ConnectLoopback(k.port()) : ConnectUnix(k.socketPath());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return count(k.Stderr(), c.error) > 0; }, 30s)) << k.Stderr();
  EXPECT_GT(procStatus(k.pid(), "Threads"), 0) << "the program ended";
  for (int fd : fds) ::close(fd);

  // Once they are gone (their threads a moment later), it answers again.
  EXPECT_TRUE(Eventually([&] { return procStatus(k.pid(), "Threads") <= threadsBefore; }, 30s))
      << procStatus(k.pid(), "Threads") << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(Eventually([&] { return k.Get("/api/v0/ready").status == 200; }, 30s)) << k.Stderr();
  EventReader events(k.socketPath());
  ASSERT_TRUE(events.ok());
  // Every consumer that connected was logged, the refused ones too.
  EXPECT_TRUE(ConsumersRegistered(k, c.kind == Kind::Events ? static_cast<size_t>(c.connections) + 1 : 1));
  EXPECT_EQ(k.Stop(), 0) << k.Stderr();
  EXPECT_THAT(k.Stderr(), HasSubstr("ERROR"));
  EXPECT_THAT(k.Stderr(), ::testing::Not(HasSubstr("terminate called")));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, KavrinExhaustion,
    ::testing::Values(
        Case{"IdleHttpUnderAddressSpaceLimit", Limit::AddressSpace, Kind::Http, 300,
             "http: connection closed: start task http-conn: Resource temporarily unavailable"},
        Case{"EventConsumersUnderAddressSpaceLimit", Limit::AddressSpace, Kind::Events, 150,
             "err: \"start task event-"},
        Case{"IdleHttpAsUserWithProcessLimit", Limit::Processes, Kind::Http, 300,
             "http: connection closed: start task http-conn: Resource temporarily unavailable"},
        Case{"EventConsumersAsUserWithProcessLimit", Limit::Processes, Kind::Events, 150,
             "err: \"start task event-"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Consumers that connect and close at once, many times a second, beside a
// few that stay: the threads follow the open connections, and the socket
// file is the one the service bound throughout.
TEST(KavrinEventChurn, ThreadsFollowTheOpenConsumersAndTheSocketFileStays) {
  KavrinProcess k;
  struct stat before {};
  ASSERT_EQ(::stat(k.socketPath().c_str(), &before), 0);
  std::vector<std::unique_ptr<EventReader>> staying;
  for (int i = 0; i < 3; ++i) {
    staying.push_back(std::make_unique<EventReader>(k.socketPath()));
    ASSERT_TRUE(staying.back()->ok());
  }
  // The three served: each has its reader and its writer running.
  ASSERT_TRUE(Eventually([&] {
    std::string names = threadNames(k.pid());
    return count(names, "event-ping ") == 3 && count(names, "event-loop ") == 3;
  })) << threadNames(k.pid());
  const long base = settledThreads(k);
  ASSERT_GT(base, 0) << threadNames(k.pid());
  const std::string baseNames = threadNames(k.pid());

  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      while (!stop) {
        int fd = ConnectUnix(k.socketPath());
        if (fd >= 0) ::close(fd);
        ++rounds;
      }
    });
  }
  long most = 0;
  bool fileStayed = true;
  // Five seconds at least, and on until the churn has made its thousand
  // connections (a slow build or a loaded host makes fewer a second).
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (int i = 0; i < 50 || (rounds.load() <= 1000 && std::chrono::steady_clock::now() < until); ++i) {
    std::this_thread::sleep_for(100ms);
    most = std::max(most, procStatus(k.pid(), "Threads"));
    struct stat now {};
    fileStayed = fileStayed && ::stat(k.socketPath().c_str(), &now) == 0 && now.st_ino == before.st_ino &&
                 S_ISSOCK(now.st_mode);
  }
  stop = true;
  for (auto& t : churn) t.join();

  EXPECT_GT(rounds.load(), 1000) << "the churn hardly ran";
  EXPECT_TRUE(fileStayed);
  // Two threads per consumer while it is served: a closed one costs its two
  // only until they have seen the end, never until their next ping.
  EXPECT_LT(most, base + 200) << rounds.load() << " connections";
  EXPECT_TRUE(Eventually([&] { return procStatus(k.pid(), "Threads") <= base; }, 30s))
      << procStatus(k.pid(), "Threads") << " threads, " << base << " with the three consumers: "
      << threadNames(k.pid()) << "\n" << baseNames;
  for (auto& r : staying) EXPECT_TRUE(r->ok());
  EXPECT_EQ(k.Get("/api/v0/ready").status, 200);
}

}  // namespace
}  // namespace kavrin::testing
