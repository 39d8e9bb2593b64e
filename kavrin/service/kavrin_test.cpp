// The service object's own machinery: the child reaper with its managed
// gate, and the bounded wait of the shutdown.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/proc/signals.hpp"
#include "kavrin/testing/service_testing.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// SIGCHLD reaches the reaper only through the signal hub, which needs the
// signals blocked before any thread starts.
const bool kSignalsBlocked = (common::proc::BlockSignals(), true);

pid_t childThatExits(int code) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(code);
  return pid;
}

// Looks without collecting (WNOWAIT): a probe that reaped the child itself
// would take it from the reaper it is meant to watch.
bool collectedByOthers(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(ServiceCore, ReaperLeavesTheChildOfARunningCreationAlone) {
  ASSERT_TRUE(kSignalsBlocked);
  kavrin::testing::ServiceFixture f;
  f.service().enterManaged();
  pid_t pid = childThatExits(3);
  // Waiting for the child itself: had the reaper collected it meanwhile, this
  // answers ECHILD instead of its status.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid) << "the reaper took the creation's child";
  EXPECT_EQ(WEXITSTATUS(status), 3);
  f.service().exitManaged();

  // With the gate open, exits are collected and logged.
  pid_t other = childThatExits(4);
  for (int i = 0; i < 1000 && !collectedByOthers(other); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(collectedByOthers(other));
  // The reaper logs just after it collected the child.
  for (int i = 0; i < 1000 && f.CountLog({"child process", "pid: " + std::to_string(other)}) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.CountLog({"child process", "pid: " + std::to_string(other), "exit: 4", "group: reap"}), 1u)
      << f.Log();
}

TEST(ServiceCore, ShutdownGivesUpAfterFiveSecondsAndDumpsTasksOnlyWithDebug) {
  for (bool debug : {false, true}) {
    kavrin::testing::ServiceFixture f;
    auto stuck = f.peer().HoldTask("stuck-task");
    f.ctx()->Cancel();

    // Standard output goes to a file while the shutdown runs.
    char path[] = "/tmp/kvoutXXXXXX";
    int fd = ::mkstemp(path);
    std::fflush(stdout);
    int saved = ::dup(1);
    ::dup2(fd, 1);
    bool done = f.service().Shutdown(debug);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    std::stringstream out;
    out << std::ifstream(path).rdbuf();
    ::unlink(path);

    EXPECT_FALSE(done);
    EXPECT_EQ(f.CountLog({"WaitGroup timeout"}), 1u) << f.Log();
    EXPECT_EQ(f.CountLog({"shim done"}), 1u);
    if (debug) {
      EXPECT_THAT(out.str(), HasSubstr("stuck-task"));
    } else {
      EXPECT_EQ(out.str(), "");
    }
    stuck.Release();
  }
}

}  // namespace
