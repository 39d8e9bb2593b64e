// Zephrin when it cannot start threads or open descriptors: the program runs
// as a user of its own (setpriv), and once it is up its limit on that user's
// processes, or on its descriptors, is lowered to a few above what it uses
// (prlimit). Radio sessions and HTTP connections past that cost only
// themselves.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/testing/http_client_testing.hpp"
#include "common/testing/program_testing.hpp"
#include "common/testing/wait_testing.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"
#include "zephrin/testing/raw_radio_testing.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"
#include "zephrin/tests/lab_testing.hpp"

namespace zephrin::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

// The number of the line of /proc/<pid>/status that begins with `key`; -1
// when there is none.
long statusNumber(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

int threadCount(pid_t pid) { return static_cast<int>(statusNumber(pid, "Threads:")); }

// Resident memory, KiB.
long residentKiB(pid_t pid) { return statusNumber(pid, "VmRSS:"); }

int descriptorCount(pid_t pid) {
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}


// Lines of the leveled logger's ERROR severity that hold every one of `parts`.
int errorLines(const std::string& log, const std::vector<std::string>& parts) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != 'E') continue;
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}


class ProcessLimitsTest : public LabFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LabFixture::SetUp());
    // The program's user must reach the discovery directory and dial the
    // radios' sockets.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    oldUmask = ::umask(0);
    std::filesystem::create_directories(disc + "/lab");
  }

  void TearDown() override {
    for (int fd : idle) ::close(fd);
    LabFixture::TearDown();
    ::umask(oldUmask);
  }

  common::testing::HttpAnswer get(const std::string& path) {
    common::testing::HttpOptions o;
    o.ipv4 = true;
    o.timeout_ms = 10000;
    return common::testing::Http(port, "GET", "/api/v0/wireless" + path, "", {}, o);
  }

  // A radio of "lab" (no position); none when it cannot listen.
  FakeRadio* radio(const std::string& node) {
    auto r = FakeRadio::Listen(disc + "/lab/" + node + ".sock");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r) return nullptr;
    radios.push_back(std::move(*r));
    return radios.back().get();
  }

  // Starts Zephrin as the user `uid` on a free port and waits until it
  // answers and its start-up has settled.
  void startAs(unsigned uid) {
    port = common::testing::FreePort(true);
    ZephrinProcess::Options o;
    o.argv0 = "/usr/bin/setpriv";
    o.args = {fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups", ZephrinBinary()};
    for (auto& a : args(fmt::format("127.0.0.1:{}", port), "1")) o.args.push_back(std::move(a));
    o.extra_env = {noWebserver()};
    ASSERT_NO_FATAL_FAILURE(startWith(std::move(o)));
    ASSERT_EQ(get("/clients").status, 200) << z->Stderr();
    std::this_thread::sleep_for(500ms);
  }

  // Lowers the running program's limit (`option` of prlimit, e.g. "--nproc")
  // to `limit`, as the program's own user: lowering one's own limits needs
  // no privilege.
  void lowerLimit(unsigned uid, const std::string& option, int limit) {
    common::testing::ProgramOptions po;
    po.path = "/usr/bin/setpriv";
    po.args = {fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups", "/usr/bin/prlimit",
               "--pid", std::to_string(z->pid()), fmt::format("{}={}:{}", option, limit, limit)};
    auto set = common::testing::RunProgram(std::move(po));
    ASSERT_EQ(set.status.code, 0) << set.err << set.error;
  }

  // Lets go of every radio and idle connection of the test.
  void dropAll() {
    for (int fd : idle) ::close(fd);
    idle.clear();
    radios.clear();
  }

  // Once they are gone: no descriptor of them is left, "/clients" is empty
  // and a new radio is served; `fresh` is that radio.
  void expectServedAgain(int baseFds, FakeRadio** fresh) {
    EXPECT_TRUE(common::testing::WaitFor([&] { return descriptorCount(z->pid()) <= baseFds; }, 20s))
        << descriptorCount(z->pid()) << " descriptors, " << baseFds << " before";
    auto clients = get("/clients");
    ASSERT_EQ(clients.status, 200) << z->Stderr();
    EXPECT_EQ(boost::json::parse(clients.body), boost::json::parse("[]")) << clients.body;
    *fresh = radio("fresh");
    ASSERT_NE(*fresh, nullptr);
    ASSERT_TRUE((*fresh)->WaitConnections(1, kWait)) << z->Stderr();
    auto mac = (*fresh)->MacRequest();
    ASSERT_TRUE(mac.ok()) << mac.error().Message() << "\n" << z->Stderr();
  }

  mode_t oldUmask = 0;
  std::vector<int> idle;
};

TEST_F(ProcessLimitsTest, SessionsAndConnectionsWithoutAThreadCostOnlyThemselves) {
  // A user id of this test alone: the limit counts every thread of the user.
  const unsigned uid = 190000 + static_cast<unsigned>(::getpid()) % 10000;
  ASSERT_NO_FATAL_FAILURE(startAs(uid));
  const int baseThreads = threadCount(z->pid());
  const int baseFds = descriptorCount(z->pid());
  ASSERT_GT(baseThreads, 0);
  ASSERT_GT(baseFds, 0);

  // Room for a few threads more than it runs now: about two sessions.
  const int limit = baseThreads + 7;
  ASSERT_NO_FATAL_FAILURE(lowerLimit(uid, "--nproc", limit));

  // Radio sessions: every socket is dialled; those without threads are
  // closed again with their ERROR.
  std::vector<FakeRadio*> rs;
  for (int i = 0; i < 12; ++i) rs.push_back(radio(fmt::format("n{}", i)));
  for (auto* r : rs) {
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->WaitConnections(1, kWait)) << r->Path() << "\n" << z->Stderr();
  }
  ASSERT_TRUE(common::testing::WaitFor([&] { return errorLines(z->Stderr(), {"losing connection to socket ", "start task "}) > 0; }, kWait))
      << z->Stderr();
  ASSERT_TRUE(common::testing::WaitFor([&] {
    int closed = 0;
    for (auto* r : rs) closed += !r->Connected();
    return closed > 0;
  }, kWait));

  // Idle HTTP connections, one thread each while they last.
  for (int i = 0; i < 20; ++i) {
    int fd = common::testing::ConnectLoopback(port, /*v4=*/true);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(common::testing::WaitFor([&] {
    return errorLines(z->Stderr(), {"http: connection closed: start task http-conn: Resource temporarily unavailable"}) > 0;
  }, kWait)) << z->Stderr();
  EXPECT_FALSE(z->WaitExit(0ms).has_value()) << z->Stderr();
  // The sessions that did start stay; the 10 s poll has no thread for them
  // and skips them at its tick. Threads that ended since (first polls, the
  // scan) are taken up first by more idle connections.
  if (z->CountLog("connected via RPC") > 0) {
    std::this_thread::sleep_for(500ms);
    const int refused = z->CountLog("http: connection closed: start task http-conn: ");
    for (int i = 0; i < 10; ++i) {
      int fd = common::testing::ConnectLoopback(port, /*v4=*/true);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
    }
    ASSERT_TRUE(common::testing::WaitFor([&] { return z->CountLog("http: connection closed: start task http-conn: ") > refused; },
                        kWait));
    EXPECT_TRUE(common::testing::WaitFor([&] { return errorLines(z->Stderr(), {"Skipping the wireless poll of "}) > 0; }, 15s))
        << z->Stderr();
  }
  EXPECT_FALSE(z->WaitExit(0ms).has_value()) << z->Stderr();

  // Once they are gone it answers again, and nothing of them is left.
  rs.clear();
  dropAll();
  EXPECT_TRUE(common::testing::WaitFor([&] { return threadCount(z->pid()) <= baseThreads; }, 20s))
      << threadCount(z->pid()) << " threads, " << baseThreads << " before";
  FakeRadio* fresh = nullptr;
  ASSERT_NO_FATAL_FAILURE(expectServedAgain(baseFds, &fresh));
  EXPECT_TRUE(fresh->Connected());
  EXPECT_TRUE(z->WaitLog("(nodeid: fresh)", kWait));
  EXPECT_EQ(get("/clients").status, 200);
}

// Out of descriptors: a radio whose dial finds none is given up with its
// ERROR (until its socket is made again), HTTP connections wait in the
// listen queue; once descriptors are back it answers and dials again.
TEST_F(ProcessLimitsTest, RadiosAndConnectionsWithoutADescriptorCostOnlyThemselves) {
  const unsigned uid = 220000 + static_cast<unsigned>(::getpid()) % 10000;
  ASSERT_NO_FATAL_FAILURE(startAs(uid));
  const int baseFds = descriptorCount(z->pid());
  ASSERT_GT(baseFds, 0);

  // Room for a few descriptors more than it holds now.
  const int limit = baseFds + 4;
  ASSERT_NO_FATAL_FAILURE(lowerLimit(uid, "--nofile", limit));

  std::vector<FakeRadio*> rs;
  for (int i = 0; i < 8; ++i) rs.push_back(radio(fmt::format("n{}", i)));
  ASSERT_TRUE(common::testing::WaitFor([&] {
    return errorLines(z->Stderr(), {"Failed to connect to socket ", "after retries: ", "Too many open files"}) > 0;
  }, kWait)) << z->Stderr();
  for (int i = 0; i < 8; ++i) {
    int fd = common::testing::ConnectLoopback(port, /*v4=*/true);
    ASSERT_GE(fd, 0);  // the kernel takes it into the listen queue
    idle.push_back(fd);
  }
  ASSERT_TRUE(z->WaitLog("http: Accept error: ", kWait)) << z->Stderr();
  EXPECT_FALSE(z->WaitExit(0ms).has_value()) << z->Stderr();

  rs.clear();
  dropAll();
  FakeRadio* fresh = nullptr;
  ASSERT_NO_FATAL_FAILURE(expectServedAgain(baseFds, &fresh));
}

// Under a limit set before it starts, every start-up either completes or
// ends with status 1 and its "Server failed" line, whichever of its threads
// was the first that could not start; none ends by a signal.
TEST_F(ProcessLimitsTest, StartUpThatCannotStartItsThreadsEndsWithStatusOne) {
  const unsigned uid = 200000 + static_cast<unsigned>(::getpid()) % 10000;
  int started = 0, failed = 0;
  for (int limit = 2; limit <= 40; limit += limit < 24 ? 1 : 16) {
    SCOPED_TRACE(fmt::format("limit {}", limit));
    TempDir out;
    ZephrinProcess::Options o;
    o.argv0 = "/usr/bin/prlimit";
    o.args = {fmt::format("--nproc={}:{}", limit, limit), "/usr/bin/setpriv", fmt::format("--reuid={}", uid),
              fmt::format("--regid={}", uid), "--clear-groups", ZephrinBinary(), "-virtio-discovery-dir", disc,
              "-listen", fmt::format("127.0.0.1:{}", common::testing::FreePort(true)), "-logtostderr"};
    o.extra_env = {noWebserver()};
    auto p = ZephrinProcess::Start(out.path(), std::move(o));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto& zl = **p;
    std::optional<int> status;
    ASSERT_TRUE(common::testing::WaitFor([&] {
      status = zl.WaitExit(0ms);
      return status.has_value() || zl.CountLog("Scanning discovery directory and subdirectories: ") > 0;
    }, kWait)) << zl.Stderr();
    // The last tasks of the start-up start just after the scan's first line.
    if (!status) {
      std::this_thread::sleep_for(300ms);
      status = zl.WaitExit(0ms);
    }
    if (!status) {
      zl.Signal(SIGTERM);
      status = zl.WaitExit(kWait);
      // On a slow machine (sanitizers, load) the last start-up task may
      // still fail after that pause: then the signal found a start-up that
      // was failing anyway.
      if (status == 1 && zl.CountLog("Server failed: ") == 1) {
        ++failed;
        continue;
      }
      EXPECT_EQ(status, 0) << zl.Stderr();
      ++started;
    } else {
      EXPECT_EQ(*status, 1) << zl.Stderr();
      EXPECT_EQ(zl.CountLog("Server failed: "), 1) << zl.Stderr();
      EXPECT_EQ(zl.CountLog("Resource temporarily unavailable"), 1) << zl.Stderr();
      ++failed;
    }
  }
  // The table reaches both sides.
  EXPECT_GT(started, 0);
  EXPECT_GT(failed, 0);
}

// A radio side that floods requests of 1 MiB and never reads: the program
// holds at most about 8 MiB of them unhandled (its socket's send buffer
// shrunk, so that its answers fill it at once) and then stops reading.
class RadioFloodTest : public LabFixture {};

TEST_F(RadioFloodTest, UnhandledRequestsOfOneRadioAreBoundedInBytes) {
  start({"ZEPHRIN_RADIO_SNDBUF=4096"}, "1");
  const std::string lab = RandomUUID(), node = RandomUUID();
  std::filesystem::create_directories(disc + "/" + lab);
  auto made = RawRadio::Listen(disc + "/" + lab + "/" + node + ".sock");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  RawRadio& r = **made;
  ASSERT_FALSE(r.Accept(kWait)) << z->Stderr();
  // Its first poll comes in; settled before the baseline is taken.
  ASSERT_TRUE(r.Read(kWait).ok());
  std::this_thread::sleep_for(500ms);
  const long before = residentKiB(z->pid());
  ASSERT_GT(before, 0);

  const std::string head = R"({"id":1,"jsonrpc":"2.0","method":"ping","params":")";
  const std::string ping = RawRadio::Framed(head + std::string((1u << 20) - head.size() - 2, 'p') + "\"}");
  // Stalled: nothing could be written for 3 s. 400 such requests would
  // hold 400 MiB.
  const size_t written = r.WriteUntilStalled(ping, 400, 3s);
  const long after = residentKiB(z->pid());
  EXPECT_GE(written, size_t{8} << 20) << "the program read less than its bound";
  EXPECT_LT(written, size_t{100} << 20) << "the program never stopped reading";
  EXPECT_LT(after - before, 64 * 1024) << "resident " << before << " KiB before the flood, " << after << " KiB after";

  // Once the radio reads, every request it got through is answered, in
  // order, and the session goes on.
  const size_t requests = written / ping.size();
  for (size_t i = 0; i < requests;) {
    auto answer = r.Read(30s);
    ASSERT_TRUE(answer.ok()) << i << " of " << requests << ": " << answer.error().Message() << "\n" << z->Stderr();
    if (answer->find("\"method\"") != std::string::npos) continue;  // the next poll
    EXPECT_EQ(*answer, R"({"id":1,"result":"pong","jsonrpc":"2.0"})");
    ++i;
  }
  std::printf("%zu MiB taken in; resident %ld KiB before, %ld KiB after\n", written >> 20, before, after);
  EXPECT_EQ(z->CountLog("disconnected: " + node), 0) << z->Stderr();
}

}  // namespace
}  // namespace zephrin::testing
