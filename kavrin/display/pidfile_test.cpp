// Pid files and the checks on the process they name.
#include "kavrin/display/pidfile.hpp"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/proc/spawn.hpp"
#include "common/testing/file_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/display/display_testing.hpp"

namespace kavrin::display {
namespace {

using ::testing::HasSubstr;

using common::testing::TempDir;

// Bytes are written exactly, with no line end added, so each case controls the whole file.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// This shows whether ReadPidFile or AdoptPidFile removed the file.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A child that looks like a VNC server of `display` ("-display :<n>") and
// lives until it is killed.
class StandIn {
 public:
  explicit StandIn(int64_t display) {
    common::proc::SpawnOptions o;
    o.path = DISPLAY_STANDIN_PATH;
    o.args = {o.path, "-display", ":" + std::to_string(display), "-nopw"};
    auto pid = common::proc::Spawn(o);
    EXPECT_TRUE(pid) << pid.error().Message();
    // On a failed spawn pid_ stays -1, so the wait below runs all 500 rounds (about one second at
    // 2 ms) and the destructor skips the kill.
    pid_ = pid ? *pid : -1;
    // Until its exec is done /proc shows this program.
    for (int i = 0; i < 500 && !IsDisplayProcess(pid_, DISPLAY_STANDIN_PATH, display); ++i) ::usleep(2000);
  }
  // The kill is followed by collection, so the number is free once the destructor returns, which
  // AHeldProcessNotItsNumber relies on.
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A pid that no process has: a child that has been collected.
pid_t goneProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The second write leaves "42", not "423456", as a write in place without truncation would.
TEST(PidFile, WrittenAsBareDecimalText) {
  TempDir d{"kvdp"};
  ::umask(022);
  const auto path = d / "xvfb.pid";
  ASSERT_FALSE(WritePidFile(path, 123456));
  EXPECT_EQ(common::testing::ReadFile(path), "123456");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_FALSE(WritePidFile(path, 42));
  EXPECT_EQ(common::testing::ReadFile(path), "42") << "the whole content is replaced";
}

// Names in `dir`, in order.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A new pid file replaces the old one whole: whoever reads the old one
// (a service started meanwhile) reads all of it, never a truncated file,
// and nothing else is left in the node directory.
TEST(PidFile, ReplacedWholeNotRewrittenInPlace) {
  TempDir d{"kvdp"};
  // The old umask is kept and restored at the end of the test.
  const mode_t mask = ::umask(022);
  const auto path = d / "xvfb.pid";
  ASSERT_FALSE(WritePidFile(path, 123456));
  // This descriptor holds the file from before the replace; since the new file comes in by rename,
  // pread still reads "123456".
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_FALSE(WritePidFile(path, 42));
  char buf[32] = {};
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::pread(reader, buf, sizeof buf, 0))), "123456")
      << "the file that was there is not changed";
  ::close(reader);
  EXPECT_EQ(common::testing::ReadFile(path), "42");
  EXPECT_EQ(modeOf(path), 0644u);
  // The listing is sorted, and a temporary file left by the write would show here.
  EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"xvfb.pid"}) << "no file of the write is left";

  // The mode is what a write in place gives: the creation's under the
  // umask, or the one of the file that is there.
  struct Case {
    const char* name;
    mode_t umask;
    mode_t before;  // 0: no file before
    mode_t after;
  };
  // A new file gets 0644 masked by the umask, so 077 gives 0600; an existing file keeps its own
  // mode.
  const Case cases[] = {
      {"created under umask 022", 022, 0, 0644},
      {"created under umask 077", 077, 0, 0600},
      {"replacing a file of 0600", 022, 0600, 0600},
      {"replacing a file of 0664", 022, 0664, 0664},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir e{"kvdp"};
    const auto p = e / "x11vnc.pid";
    // The chmod comes after put, so the umask does not shape the mode the file starts with.
    if (c.before) {
      put(p, "1");
      ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    }
    ::umask(c.umask);
    ASSERT_FALSE(WritePidFile(p, 777));
    EXPECT_EQ(common::testing::ReadFile(p), "777");
    EXPECT_EQ(modeOf(p), c.after);
    EXPECT_EQ(namesIn(e.path()), std::vector<std::string>{"x11vnc.pid"});
  }
  ::umask(022);

  // A write that fails leaves nothing behind, nor changes what is there.
  TempDir f{"kvdp"};
  std::filesystem::create_directory(f / "xvfb.pid");
  put(f / "x11vnc.pid", "5");
  // A true Error means failure: a directory is not replaced, and a path whose parent is missing
  // cannot be written.
  EXPECT_TRUE(WritePidFile(f / "xvfb.pid", 42)) << "a directory is not replaced";
  EXPECT_TRUE(WritePidFile(f / "missing/xvfb.pid", 42));
  EXPECT_EQ(namesIn(f.path()), (std::vector<std::string>{"x11vnc.pid", "xvfb.pid"}));
  EXPECT_EQ(common::testing::ReadFile(f / "x11vnc.pid"), "5");
  ::umask(mask);
}

// Only the process that is gone removes the file; every parse failure leaves it in place.
TEST(PidFile, WhatReadingGivesBack) {
  const pid_t self = ::getpid();
  const pid_t gone = goneProcess();
  struct Case {
    const char* name;
    std::string text;
    // Zero marks an expected error, because zero is never returned as a pid.
    pid_t pid;             // 0: an error
    const char* error;     // part of its text
    bool fileStays;
  };
  const Case cases[] = {
      {"a running process", std::to_string(self), self, "", true},
      {"a trailing line end does not parse", std::to_string(self) + "\n", 0, "does not hold a decimal number", true},
      {"a leading blank does not parse", " " + std::to_string(self), 0, "does not hold a decimal number", true},
      {"empty", "", 0, "does not hold a decimal number", true},
      {"garbled", "12ab", 0, "does not hold a decimal number", true},
      {"zero names the caller's process group", "0", 0, "is not a process id", true},
      {"negative names a process group", "-1", 0, "is not a process id", true},
      {"too large", "99999999999", 0, "is not a process id", true},
      {"a process that is gone", std::to_string(gone), 0, "", false},
  };
  // "99999999999" fits a long long but exceeds INT_MAX (2147483647), so it fails IsProcessId
  // rather than parsing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d{"kvdp"};
    const auto path = d / "x11vnc.pid";
    put(path, c.text);
    auto pid = ReadPidFile(path);
    if (c.pid) {
      ASSERT_TRUE(pid) << pid.error().Message();
      EXPECT_EQ(*pid, c.pid);
    } else {
      ASSERT_FALSE(pid);
      EXPECT_THAT(pid.error().Message(), HasSubstr(c.error));
    }
    EXPECT_EQ(exists(path), c.fileStays);
  }

  TempDir d{"kvdp"};
  put(d / "xvfb.pid", std::to_string(gone));
  EXPECT_EQ(ReadPidFile(d / "xvfb.pid").error().Message(),
            "process with PID " + std::to_string(gone) + " does not exist");
  // A missing file fails at open, and the error text carries the system's reason.
  EXPECT_THAT(ReadPidFile(d / "missing.pid").error().Message(), HasSubstr("no such file or directory"));
}

TEST(PidFile, TheProcessMustBeTheProgramOnTheDisplay) {
  StandIn vnc(321);
  ASSERT_GT(vnc.pid(), 0);
  EXPECT_TRUE(IsDisplayProcess(vnc.pid(), DISPLAY_STANDIN_PATH, 321));
  // Arguments are compared whole, so ":321" matches neither ":32" nor ":3210".
  EXPECT_FALSE(IsDisplayProcess(vnc.pid(), DISPLAY_STANDIN_PATH, 32)) << "\":32\" is not an argument of it";
  EXPECT_FALSE(IsDisplayProcess(vnc.pid(), DISPLAY_STANDIN_PATH, 3210));
  EXPECT_FALSE(IsDisplayProcess(vnc.pid(), "/usr/bin/x11vnc", 321)) << "another program";
  EXPECT_FALSE(IsDisplayProcess(goneProcess(), DISPLAY_STANDIN_PATH, 321));
  EXPECT_FALSE(IsDisplayProcess(0, DISPLAY_STANDIN_PATH, 321));
}

TEST(PidFile, OwnChildren) {
  StandIn child(5);
  EXPECT_TRUE(IsOwnChild(child.pid()));
  // The test process is not its own child, and pid 1's parent is not this process.
  EXPECT_FALSE(IsOwnChild(::getpid()));
  EXPECT_FALSE(IsOwnChild(1));
  EXPECT_FALSE(IsOwnChild(goneProcess()));
}

// A held process is signalled itself, never by its number: once it has
// ended and been collected, another process with its id is not reached.
TEST(PidFile, AHeldProcessNotItsNumber) {
  // It is held in a unique_ptr so that reset() kills and collects it partway through the test.
  auto child = std::make_unique<StandIn>(7);
  const pid_t pid = child->pid();
  auto held = HeldProcess::Hold(pid);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ((*held)->pid(), pid);
  EXPECT_TRUE((*held)->Running());
  EXPECT_TRUE((*held)->Signal(0));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Ended, not yet collected: no longer running, and its number not free.
  for (int i = 0; i < 500 && (*held)->Running(); ++i) ::usleep(2000);
  EXPECT_FALSE((*held)->Running());
  child.reset();  // collected
  // Once the process has been collected, the pidfd reaches nothing and sending fails.
  EXPECT_FALSE((*held)->Signal(SIGTERM));

  const pid_t reused = testing::SpawnSleeperAs(pid);
  // When the helper cannot give a new process the same id, it returns zero or less and this part
  // is skipped.
  if (reused > 0) {
    EXPECT_FALSE((*held)->Signal(SIGTERM));
    EXPECT_FALSE((*held)->Running());
    int status = 0;
    // With WNOHANG, zero means the process that now has the number has not exited, so the SIGTERM
    // sent through the pidfd did not reach it.
    EXPECT_EQ(::waitpid(reused, &status, WNOHANG), 0) << "the process that has its number now runs on";
    ::kill(reused, SIGKILL);
    ::waitpid(reused, nullptr, 0);
  }

  auto none = HeldProcess::Hold(goneProcess());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(common::ErrorKind::NotFound));
  EXPECT_THAT(none.error().Message(), HasSubstr("no such process"));
}

TEST(PidFile, AdoptingOnlyTheRightServer) {
  StandIn vnc(322);
  TempDir d{"kvdp"};
  const auto path = d / "x11vnc.pid";

  put(path, std::to_string(vnc.pid()));
  auto pid = AdoptPidFile(path, DISPLAY_STANDIN_PATH, 322);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_EQ((*pid)->pid(), vnc.pid());
  EXPECT_TRUE((*pid)->Running());
  EXPECT_TRUE(exists(path));

  struct Case {
    const char* name;
    pid_t pid;
    int64_t display;
  };
  const Case refused[] = {
      {"a server of another display", vnc.pid(), 323},
      {"a process that is no server: the number was given again", ::getpid(), 322},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    put(path, std::to_string(c.pid));
    auto r = AdoptPidFile(path, DISPLAY_STANDIN_PATH, c.display);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "process with PID " + std::to_string(c.pid) + " is not " +
                                       DISPLAY_STANDIN_PATH + " on display :" + std::to_string(c.display));
    EXPECT_FALSE(exists(path)) << "a foreign pid file is removed";
  }

  put(path, "garbled");
  // An unreadable number fails in ReadPidFile before any process is held.
  EXPECT_FALSE(AdoptPidFile(path, DISPLAY_STANDIN_PATH, 322));
}

}  // namespace
}  // namespace kavrin::display
