// Display numbers: what the allocation skips, what it gives back, and the
// bare socket node of a stopped display, in a private directory.
#include "kavrin/display/numbers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "common/testing/temp_dir_testing.hpp"

namespace kavrin::display {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    paths_.socketDir = dir_ / "X11-unix";
    paths_.lockDir = dir_.path();
    fs::create_directory(paths_.socketDir);
  }
  const XPaths& paths() const { return paths_; }
  const std::string& path() const { return dir_.path(); }

 private:
  common::testing::TempDir dir_{"kvdn"};
  XPaths paths_;
};

TEST(DisplayNumbers, PathsOfADisplay) {
  XPaths real;
  EXPECT_EQ(real.Socket(203), "/tmp/.X11-unix/X203");
  EXPECT_EQ(real.Lock(203), "/tmp/.X203-lock");
}

// A pid that no process has: a child that has been collected.
pid_t goneProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(DisplayNumbers, WhatTheAllocationSkips) {
  struct Case {
    const char* name;
    std::function<void(const XPaths&)> prepare;  // makes 200 (and maybe 201) unusable
    int64_t first;
  };
  auto touch = [](const std::string& p) { std::ofstream(p) << "x"; };
  // A lock file as an X server writes it: its pid in ten places, a line end.
  auto lock = [](const std::string& p, pid_t pid) { std::ofstream(p) << fmt::format("{:>10}\n", pid); };
  const pid_t gone = goneProcess();
  // Ended and not yet collected: X servers take it for a running server.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  const Case cases[] = {
      {"a lock file of a server killed by SIGKILL", [&](const XPaths& p) { lock(p.Lock(200), gone); }, 200},
      {"a lock file naming a running process, whatever it is",
       [&](const XPaths& p) { lock(p.Lock(200), ::getpid()); }, 201},
      {"a lock file naming a process that has ended, not yet collected",
       [&](const XPaths& p) { lock(p.Lock(200), zombie); }, 201},
      {"a lock file that names no process", [&](const XPaths& p) { touch(p.Lock(200)); }, 201},
      {"a lock file that cannot be read",
       [&](const XPaths& p) { fs::create_symlink(p.Lock(999), p.Lock(200)); }, 201},
      {"a stale lock beside the killed server's socket: the socket keeps it",
       [&](const XPaths& p) {
         lock(p.Lock(200), gone);
         ASSERT_FALSE(CreateDisplaySocket(p, 200));
       },
       201},
      {"nothing there", [](const XPaths&) {}, 200},
      {"a regular file at the socket path", [&](const XPaths& p) { touch(p.Socket(200)); }, 201},
      {"a directory at the socket path", [](const XPaths& p) { fs::create_directory(p.Socket(200)); }, 201},
      {"a dangling link at the socket path",
       [](const XPaths& p) { fs::create_symlink("/nonexistent/x", p.Socket(200)); }, 201},
      {"a bare socket node", [](const XPaths& p) { ASSERT_FALSE(CreateDisplaySocket(p, 200)); }, 201},
      {"socket of 200 and lock of 201",
       [&](const XPaths& p) {
         touch(p.Socket(200));
         touch(p.Lock(201));
       },
       202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    c.prepare(d.paths());
    DisplayNumbers numbers(d.paths());
    auto n = numbers.Next();
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.first);
    EXPECT_TRUE(numbers.Contains(c.first));
  }
  ::waitpid(zombie, nullptr, 0);
}

TEST(DisplayNumbers, NumbersStayTakenUntilReleased) {
  Dir d;
  DisplayNumbers numbers(d.paths());
  // Nothing is on disk for them (their servers are stopped): only the set
  // keeps them apart.
  EXPECT_EQ(*numbers.Next(), 200);
  EXPECT_EQ(*numbers.Next(), 201);
  EXPECT_EQ(*numbers.Next(), 202);
  numbers.Release(201);
  EXPECT_FALSE(numbers.Contains(201));
  EXPECT_EQ(*numbers.Next(), 201);
  EXPECT_EQ(*numbers.Next(), 203);

  // A number read back from a node's record is entered as it is.
  numbers.Add(204);
  numbers.Add(0);  // a node without display has none
  EXPECT_EQ(numbers.Size(), 5u);
  EXPECT_EQ(*numbers.Next(), 205);
}

TEST(DisplayNumbers, ABrokenSocketDirectoryEndsTheSearch) {
  Dir d;
  XPaths p = d.paths();
  p.socketDir = d.path() + "/not-a-dir";
  std::ofstream(p.socketDir) << "x";  // every lookup below it fails with "not a directory"
  DisplayNumbers numbers(p);
  auto n = numbers.Next();
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(), ::testing::HasSubstr("no free display number"));
  EXPECT_EQ(numbers.Size(), 0u);
}

TEST(DisplaySocket, ABareSocketNodeAndItsDirectory) {
  Dir d;
  XPaths p = d.paths();
  p.socketDir = d.path() + "/a/b/X11-unix";  // made with its parents
  ::umask(022);
  ASSERT_FALSE(CreateDisplaySocket(p, 207));
  struct stat st {};
  ASSERT_EQ(::stat(p.socketDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(p.Socket(207).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_rdev, 0u);

  auto again = CreateDisplaySocket(p, 207);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "mknod " + p.Socket(207) + ": file exists");
}

TEST(DisplaySocket, OnlyABareNodeIsRemoved) {
  Dir d;
  const XPaths& p = d.paths();
  ASSERT_FALSE(CreateDisplaySocket(p, 200));
  EXPECT_FALSE(SocketAccepts(p, 200));
  EXPECT_TRUE(RemoveBareSocket(p, 200));
  EXPECT_FALSE(fs::exists(p.Socket(200)));
  EXPECT_FALSE(RemoveBareSocket(p, 200)) << "nothing there";

  std::ofstream(p.Socket(201)) << "x";
  EXPECT_FALSE(RemoveBareSocket(p, 201)) << "not a socket";
  EXPECT_TRUE(fs::exists(p.Socket(201)));

  // A server listening there keeps it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.Socket(202).c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(SocketAccepts(p, 202));
  EXPECT_FALSE(RemoveBareSocket(p, 202));
  EXPECT_TRUE(fs::exists(p.Socket(202)));
  ::close(fd);
}

TEST(DisplayMounts, SocketFirstThenTheAuthorityFile) {
  XPaths real;
  EXPECT_THAT(DisplayMounts(real, 203, "/b/lab/node"),
              ::testing::ElementsAre("type=bind,source=/tmp/.X11-unix/X203,target=/tmp/.X11-unix/X0",
                                     "type=bind,source=/b/lab/node/xauthority,target=/tmp/.xauthority"));
}

}  // namespace
}  // namespace kavrin::display
