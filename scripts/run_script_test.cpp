// scripts/run.sh as a user runs it: the refusals before it does anything,
// and its exit status when one of the services cannot start. The runs use
// the programs of this build (RUN_SH_NO_BUILD=1: nothing is installed or
// built), the running Docker engine, and private directories and ports.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/testing/file_testing.hpp"
#include "common/testing/http_client_testing.hpp"
#include "common/testing/port_testing.hpp"
#include "common/testing/program_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "common/testing/wait_testing.hpp"

namespace {

using namespace std::chrono_literals;
using common::testing::ProgramOptions;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

std::string sourceDir() {
  const char* s = std::getenv("ORRERY_SOURCE_DIR");
  return s ? s : "";
}
std::string buildDir() {
  const char* b = std::getenv("ORRERY_BUILD_DIR");
  return b ? b : "";
}
std::string runScript() { return sourceDir() + "/scripts/run.sh"; }

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// Whether something accepts connections on the loopback port.
bool listening(int port, bool ipv4) {
  int fd = common::testing::ConnectLoopback(port, ipv4);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One run of the script's services, in directories of its own under `top`.
struct Services {
  std::string base, discovery, events, state;
  int kavrin_port = 0;
  std::string zephrin_listen;
};

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "run.sh needs root";
    ASSERT_TRUE(tmp.ok());
    ASSERT_FALSE(sourceDir().empty()) << "ORRERY_SOURCE_DIR is not set";
  }

  // The script's environment for `s`; `-sync=false` keeps Kavrin's start
  // from the engine's containers, which other programs on this machine
  // create and remove as it looks at them.
  ProgramOptions options(const Services& s) const {
    ProgramOptions o;
    o.path = runScript();
    o.args = {"-sync=false"};
    o.extra_env = {
        "RUN_SH_NO_BUILD=1",
        "BUILD_DIR=" + buildDir(),
        "KAVRIN_BASE=" + s.base,
        "KAVRIN_PORT=" + std::to_string(s.kavrin_port),
        "ZEPHRIN_DISCOVERY=" + s.discovery,
        "ZEPHRIN_LISTEN=" + s.zephrin_listen,
        "KAVRIN_EVENTS=" + s.events,
        "ORRERY_STATE=" + s.state,
        // Nobody listens there: Zephrin's interface events stay off port 443.
        fmt::format("WEBSERVER_URL=http://127.0.0.1:{}", common::testing::FreePort(true)),
        "DOCKER_API_VERSION=1.41",
    };
    return o;
  }

  Services services(const std::string& name, int kavrin_port, int zephrin_port) const {
    Services s;
    s.base = tmp / (name + "b");
    s.discovery = tmp / (name + "d");
    s.state = tmp / (name + "s");
    s.events = tmp / (name + "e/kavrin-event.sock");
    s.kavrin_port = kavrin_port;
    s.zephrin_listen = fmt::format("127.0.0.1:{}", zephrin_port);
    return s;
  }

  static bool kavrinAnswers(int port) { return common::testing::Http(port, "GET", "/api/v0/containers").status == 200; }
  static bool zephrinAnswers(int port) {
    common::testing::HttpOptions o;
    o.ipv4 = true;
    return common::testing::Http(port, "GET", "/api/v0/wireless/clients", "", {}, o).status == 200;
  }

  // A path in the temporary directory of exactly `bytes` bytes, `name`
  // followed by as many "x" as it takes.
  std::string pathOf(const std::string& name, size_t bytes) const {
    std::string p = tmp / name;
    if (p.size() < bytes) p.append(bytes - p.size(), 'x');
    return p;
  }

  TempDir tmp{"run-"};
};

TEST_F(RunScriptTest, RefusesWithoutRoot) {
  // The refusal comes before the script looks at anything beside it, so a
  // copy that the unprivileged user can read serves.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string copy = tmp / "run.sh";
  std::filesystem::copy_file(runScript(), copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  ProgramOptions o;
  o.path = "setpriv";
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", copy};
  auto run = common::testing::RunProgram(o, 30s);
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.status.code, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("run.sh: run it as root"));
  EXPECT_THAT(run.err, Not(HasSubstr("CMake")));
}

TEST_F(RunScriptTest, RefusesPathsTooLongForUnixSockets) {
  // 24 and 28 bytes are the longest base and discovery directories whose
  // sockets fit 107 bytes, and 107 the longest event socket path.
  const std::string base25 = pathOf("b", 25), discovery29 = pathOf("d", 29), events108 = pathOf("e", 108);
  struct Case {
    std::string base, discovery, events, message;
  };
  const std::vector<Case> cases = {
      {base25, pathOf("d", 28), pathOf("e", 107), "run.sh: base directory " + base25 + " is longer than 24 bytes"},
      {pathOf("b", 24), discovery29, pathOf("e", 107),
       "run.sh: discovery directory " + discovery29 + " is longer than 28 bytes"},
      {pathOf("b", 24), pathOf("d", 28), events108, "run.sh: event socket " + events108 + " is longer than 107 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Services s = services("x", common::testing::FreePort(), common::testing::FreePort(true));
    s.base = c.base;
    s.discovery = c.discovery;
    s.events = c.events;
    auto run = common::testing::RunProgram(options(s), 30s);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.status.code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_THAT(run.err, HasSubstr("would not fit a UNIX socket address"));
    // Refused before anything was made.
    EXPECT_FALSE(exists(s.base));
    EXPECT_FALSE(exists(s.discovery));
    EXPECT_FALSE(exists(s.events));
    EXPECT_FALSE(exists(s.state));
  }
}

// A first run serves. A second one with the first one's state directory is
// refused; one whose Kavrin port, or Zephrin address, the first holds ends
// with status 1, naming the service and its log, and stops the service of
// its own that did start. SIGTERM then ends the first run with status 0 and
// both its services.
TEST_F(RunScriptTest, AServiceThatCannotBindFailsTheRun) {
  // The longest directories that fit.
  Services first = services("a", common::testing::FreePort(), common::testing::FreePort(true));
  first.base = pathOf("b", 24);
  first.discovery = pathOf("d", 28);
  first.events = pathOf("e", 107);
  const int zephrin_port = std::stoi(first.zephrin_listen.substr(first.zephrin_listen.rfind(':') + 1));

  auto started = common::testing::Program::Start(options(first));
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& a = **started;
  // Asked to stop like Ctrl-C asks, whatever the test's outcome: the
  // services run in sessions of their own and would outlive a killed script.
  struct Stop {
    common::testing::Program& p;
    ~Stop() {
      p.Signal(SIGTERM);
      (void)p.WaitExit(60s);
    }
  } stop{a};
  ASSERT_TRUE(common::testing::WaitFor([&] { return kavrinAnswers(first.kavrin_port); }, 60s)) << a.Stderr();
  ASSERT_TRUE(common::testing::WaitFor([&] { return zephrinAnswers(zephrin_port); }, 60s)) << a.Stderr();
  EXPECT_THAT(a.Stderr(), HasSubstr("run.sh: logs " + first.state + "/logs/kavrin.log and " + first.state +
                                    "/logs/zephrin.log"));
  // Kavrin's event socket is where the script says, at the longest path that fits.
  EXPECT_THAT(a.Stderr(), HasSubstr("events " + first.events + "  base"));
  EXPECT_TRUE(std::filesystem::is_socket(first.events));
  // The logs are in their files and on the script's output.
  EXPECT_THAT(common::testing::ReadFile(first.state + "/logs/kavrin.log"), HasSubstr("webserver"));
  // Zephrin's API may answer before its discovery has begun.
  const std::string scanning = "Scanning discovery directory and subdirectories: " + first.discovery;
  EXPECT_TRUE(common::testing::WaitFor(
      [&] { return common::testing::ReadFile(first.state + "/logs/zephrin.log").find(scanning) != std::string::npos; },
      60s))
      << common::testing::ReadFile(first.state + "/logs/zephrin.log");

  // A second run with the first one's state directory is refused before it
  // touches the first one's logs.
  {
    Services same = services("s", common::testing::FreePort(), common::testing::FreePort(true));
    same.state = first.state;
    auto run = common::testing::RunProgram(options(same), 60s);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.status.code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("run.sh: another run.sh runs with " + first.state));
    EXPECT_FALSE(exists(first.state + "/logs/kavrin.log.1"));
    EXPECT_FALSE(exists(same.base));
  }

  struct Case {
    std::string name;
    Services s;
    int other_port;
    bool other_ipv4;
  };
  const int free_kavrin = common::testing::FreePort(), free_zephrin = common::testing::FreePort(true);
  const std::vector<Case> cases = {
      {"kavrin", services("k", first.kavrin_port, free_zephrin), free_zephrin, true},
      {"zephrin", services("z", free_kavrin, zephrin_port), free_kavrin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = common::testing::RunProgram(options(c.s), 90s);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.status.code, 1) << run.err;
    const std::string log = c.s.state + "/logs/" + c.name + ".log";
    EXPECT_THAT(run.err, HasSubstr("run.sh: " + c.name + " ended by itself with status 1; see " + log)) << run.err;
    // The other service had started and was stopped: its port is free.
    EXPECT_FALSE(listening(c.other_port, c.other_ipv4));
  }
  EXPECT_THAT(common::testing::ReadFile(tmp / "ks/logs/kavrin.log"), HasSubstr("webserver runtime"));
  EXPECT_THAT(common::testing::ReadFile(tmp / "zs/logs/zephrin.log"), HasSubstr("Address already in use"));

  // The first run still serves, and stops as Ctrl-C stops it.
  EXPECT_TRUE(kavrinAnswers(first.kavrin_port));
  EXPECT_TRUE(zephrinAnswers(zephrin_port));
  a.Signal(SIGTERM);
  auto st = a.WaitExit(60s);
  ASSERT_TRUE(st.has_value()) << a.Stderr();
  EXPECT_EQ(st->code, 0) << a.Stderr();
  EXPECT_THAT(a.Stderr(), HasSubstr("run.sh: stopping kavrin and zephrin"));
  EXPECT_FALSE(listening(first.kavrin_port, false));
  EXPECT_FALSE(listening(zephrin_port, true));
}

}  // namespace
