/*
 * Tests UnixListener with real sockets in a fresh temporary directory per test: the connection cap
 * and the release of slots, stream and seqpacket transfers, Accept ended by cancel or Close, the
 * stale-path rules on each kind of leftover, and Close removing only its own socket file. Most
 * tests reuse the one path l.sock, relying on Close removing the file before the next listener
 * binds. The descriptor-table test runs in a forked child, so its lowered limit and signal handler
 * stay out of the test process.
 */
#include "common/net/listener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/net/dial.hpp"
#include "common/testing/temp_dir_testing.hpp"

namespace common::net {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class UnixListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ + "/l.sock";
  }

  // Whether a client reaches a listener at `path`.
  static bool Reachable(const std::string& path) {
    // The probe's connection stays in the listener's queue until accepted; a fresh background
    // context has no deadline and is never cancelled.
    return DialUnix(*Context::Background(), path).ok();
  }

  common::testing::TempDir tmp_{"net-listener-"};
  std::string dir_, path_;
  ContextPtr bg_ = Context::Background();
};

TEST_F(UnixListenerTest, PastTheCapAcceptWaitsUntilAConnectionEnds) {
  // A cap of one: while s1 is open, a second Accept has to wait.
  auto l = UnixListener::Listen(path_, UnlinkStale, SOCK_STREAM, 1);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto c1 = DialUnix(*bg_, path_);
  auto c2 = DialUnix(*bg_, path_);
  // Both connects succeed before any Accept because the kernel queues them (backlog 128).
  ASSERT_TRUE(c1.ok() && c2.ok()) << "both wait in the listen queue";
  auto s1 = (*l)->Accept(*bg_);
  ASSERT_TRUE(s1.ok()) << s1.error().Message();
  EXPECT_EQ((*l)->OpenConnections(), 1u);

  std::atomic<bool> accepted{false};
  std::unique_ptr<FdConn> s2;
  // This Accept blocks in the slot wait, not in accept4, since the open count (1) is not below the
  // cap (1).
  std::thread t([&] {
    auto s = (*l)->Accept(*bg_);
    if (s) s2 = std::move(s.value());
    accepted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After 300 ms the thread has had time to reach its wait; accepted must still be false.
  EXPECT_FALSE(accepted) << "the second connection waits while the first is open";
  // Dropping s1 runs its slot's release: the count falls to 0 and the freed eventfd wakes the
  // waiting Accept, which takes c2 and brings the count back to 1.
  s1.value().reset();
  t.join();
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ((*l)->OpenConnections(), 1u);
  s2.reset();
  EXPECT_EQ((*l)->OpenConnections(), 0u);

  // A listener closed while Accept waits for a slot ends that Accept.
  auto c3 = DialUnix(*bg_, path_);
  // Fills the single slot again, so the next Accept is in the slot wait when Close writes the wake
  // eventfd that wait also polls.
  auto s3 = (*l)->Accept(*bg_);
  ASSERT_TRUE(s3.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*l)->Close();
  });
  auto s4 = (*l)->Accept(*bg_);
  closer.join();
  ASSERT_FALSE(s4.ok());
  EXPECT_TRUE(s4.error().Is(ErrorKind::Closed));
}

TEST_F(UnixListenerTest, AcceptsStreamAndSeqpacketConnections) {
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    // Same path each round: Close at the end removes the file, so the next Listen finds nothing
    // there.
    auto l = UnixListener::Listen(path_, UnlinkStale, type);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    auto client = DialUnix(*bg_, path_, type);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto server = (*l)->Accept(*bg_);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    ASSERT_FALSE((*client)->WriteAll("one"));
    ASSERT_FALSE((*client)->WriteAll("two"));
    char buf[16];
    error_code ec;
    size_t n = (*server)->ReadSome(asio::mutable_buffer(buf, sizeof buf), ec);
    ASSERT_FALSE(ec);
    if (type == SOCK_SEQPACKET) {
      // One packet per read, as written.
      EXPECT_EQ(std::string(buf, n), "one");
      n = (*server)->ReadSome(asio::mutable_buffer(buf, sizeof buf), ec);
      EXPECT_EQ(std::string(buf, n), "two");
    } else {
      // A stream may deliver the six bytes in one read or several; reading until six have come
      // covers both.
      std::string got(buf, n);
      while (got.size() < 6 && !ec) {
        n = (*server)->ReadSome(asio::mutable_buffer(buf, sizeof buf), ec);
        got.append(buf, n);
      }
      EXPECT_EQ(got, "onetwo");
    }
    (*l)->Close();
    // symlink_status checks the directory entry itself, which Close removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  }
}

TEST_F(UnixListenerTest, AcceptEndsOnCancelAndOnClose) {
  for (bool by_close : {false, true}) {
    auto l = UnixListener::Listen(path_, UnlinkStale);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    auto ctx = Context::WithCancel(bg_);
    Result<std::unique_ptr<FdConn>> got = Error::New("not returned");
    // Accept runs on another thread; the 30 ms sleep gives it time to block in poll before it is
    // ended.
    std::thread t([&] { got = (*l)->Accept(*ctx); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (by_close) {
      (*l)->Close();
    } else {
      ctx->Cancel();
    }
    t.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Kind(), by_close ? ErrorKind::Closed : ErrorKind::Cancelled) << by_close;
    if (by_close) {
      EXPECT_EQ(got.error().Message(), "use of closed network connection");
      EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    } else {
      // A cancelled accept leaves the listener as it was.
      ASSERT_TRUE(Reachable(path_));
      // Cancel touched only the context: the listener still accepts the probe's connection under
      // bg_.
      auto again = (*l)->Accept(*bg_);
      EXPECT_TRUE(again.ok());
    }
    // Ended by either, later accepts end at once.
    auto after = (*l)->Accept(*ctx);
    EXPECT_FALSE(after.ok());
  }
}

// Kinds of entry left at the path before a new listener binds there.
enum class Leftover { Nothing, File, Socket, DirWithContents, LinkToFile, LinkToDir, DanglingLink };

TEST_F(UnixListenerTest, StalePathRules) {
  struct Case {
    const char* name;
    Leftover left;
    bool remove;  // RemoveStale, else UnlinkStale
    bool listens;
  };
  // RemoveStale succeeds for every kind, a dangling link included, because lstat sees the link and
  // not its target.
  const Case cases[] = {
      {"nothing, unlink", Leftover::Nothing, false, true},
      {"file, unlink", Leftover::File, false, true},
      {"socket, unlink", Leftover::Socket, false, true},
      {"link to a file, unlink", Leftover::LinkToFile, false, true},
      {"link to a directory, unlink", Leftover::LinkToDir, false, true},
      // unlink cannot remove a directory; the failure is disregarded and bind says why.
      {"directory, unlink", Leftover::DirWithContents, false, false},
      {"nothing, remove", Leftover::Nothing, true, true},
      {"file, remove", Leftover::File, true, true},
      {"socket, remove", Leftover::Socket, true, true},
      {"directory with contents, remove", Leftover::DirWithContents, true, true},
      {"link to a file, remove", Leftover::LinkToFile, true, true},
      {"link to a directory, remove", Leftover::LinkToDir, true, true},
      {"dangling link, remove", Leftover::DanglingLink, true, true},
  };
  std::string target_file = dir_ + "/target-file";
  std::string target_dir = dir_ + "/target-dir";
  for (const auto& c : cases) {
    // Recreated every round, so each case starts with both link targets and their contents in
    // place.
    std::ofstream(target_file) << "keep";
    fs::create_directories(target_dir + "/inner");
    std::ofstream(target_dir + "/inner/f") << "keep";
    std::unique_ptr<UnixListener> old;
    switch (c.left) {
      case Leftover::Nothing: break;
      case Leftover::File: std::ofstream(path_) << "x"; break;
      case Leftover::Socket: {
        // Still open at the path: UnlinkStale removes a served socket too, without checking it.
        auto l = UnixListener::Listen(path_, UnlinkStale);
        ASSERT_TRUE(l.ok());
        old = std::move(*l);  // still open: its file is what a crashed run leaves
        break;
      }
      case Leftover::DirWithContents:
        fs::create_directories(path_ + "/a/b");
        std::ofstream(path_ + "/a/b/f") << "x";
        break;
      case Leftover::LinkToFile: fs::create_symlink(target_file, path_); break;
      case Leftover::LinkToDir: fs::create_directory_symlink(target_dir, path_); break;
      case Leftover::DanglingLink: fs::create_symlink(dir_ + "/none", path_); break;
    }
    auto l = UnixListener::Listen(path_, c.remove ? StalePathRule(RemoveStale) : StalePathRule(UnlinkStale));
    EXPECT_EQ(l.ok(), c.listens) << c.name << ": " << l.error().Message();
    if (l.ok()) {
      // The new socket must be the entry at the path itself, not something reached through a
      // leftover link.
      EXPECT_TRUE(fs::is_socket(fs::symlink_status(path_))) << c.name;
      EXPECT_TRUE(Reachable(path_)) << c.name;
    } else {
      EXPECT_THAT(l.error().Message(), HasSubstr("listen unix " + path_ + ": bind: ")) << c.name;
      // Only the directory case fails, and its contents must survive the disregarded unlink.
      EXPECT_TRUE(fs::exists(path_ + "/a/b/f")) << c.name;
    }
    // Links are removed themselves, never what they point to.
    EXPECT_TRUE(fs::exists(target_file)) << c.name;
    EXPECT_TRUE(fs::exists(target_dir + "/inner/f")) << c.name;
    // The new listener closes first and removes its file; old's Close then finds nothing at the
    // path, and remove_all clears what a failed case left.
    if (l.ok()) (*l)->Close();
    old.reset();
    fs::remove_all(path_);
  }
}

TEST_F(UnixListenerTest, UnlinkUnlessServedLeavesARunningListenersSocket) {
  // A socket file whose listener is gone: bound, then closed without unlink.
  auto staleSocket = [&] {
    // Bound, then closed without listening: the file remains and a connect to it is refused, which
    // UnlinkUnlessServed treats as stale.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes, so the zeroed last byte keeps the path terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  };
  // 0: a regular file; 1: a socket nobody listens on; 2: nothing at the path. Each time the
  // listener binds.
  for (int kind = 0; kind < 3; ++kind) {
    if (kind == 0) std::ofstream(path_) << "x";
    if (kind == 1) staleSocket();
    auto l = UnixListener::Listen(path_, UnlinkUnlessServed);
    ASSERT_TRUE(l.ok()) << kind << ": " << l.error().Message();
    EXPECT_TRUE(Reachable(path_)) << kind;
    (*l)->Close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << kind;
  }

  // A served socket, of either kind, stays with its listener.
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    auto first = UnixListener::Listen(path_, UnlinkUnlessServed, type);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    struct stat before {};
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    // The probe finds the first listener; for SOCK_SEQPACKET its stream attempt fails with
    // EPROTOTYPE and the seqpacket attempt connects.
    auto second = UnixListener::Listen(path_, UnlinkUnlessServed, type);
    ASSERT_FALSE(second.ok()) << type;
    EXPECT_EQ(second.error().Message(), "listen unix " + path_ + ": bind: Address already in use");
    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    // Same inode: the first listener's file was neither removed nor replaced.
    EXPECT_EQ(after.st_ino, before.st_ino) << type;
    if (type == SOCK_STREAM) {
      EXPECT_TRUE(Reachable(path_));
      auto c = (*first)->Accept(*bg_);  // the probe's connection, then the client's
      EXPECT_TRUE(c.ok());
    }
    (*first)->Close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << "its own close removes it";
  }
}

TEST_F(UnixListenerTest, RemoveStaleReportsAFailedRemoval) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a mount point, which needs root";
  // A busy mount point inside the directory cannot be removed.
  fs::create_directories(path_ + "/busy");
  // A 64 KiB tmpfs mounted inside the directory makes remove_all fail with EBUSY.
  ASSERT_EQ(::mount("tmpfs", (path_ + "/busy").c_str(), "tmpfs", 0, "size=64k"), 0);
  auto l = UnixListener::Listen(path_, RemoveStale);
  ::umount2((path_ + "/busy").c_str(), MNT_DETACH);
  // The mount was detached just before this check, so a failing assertion leaves no mount behind.
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "remove " + path_ + ": device or resource busy");
}

TEST_F(UnixListenerTest, CloseRemovesOnlyItsOwnSocket) {
  // A second listener took the path over: the first one's close keeps it.
  auto a = UnixListener::Listen(path_, UnlinkStale);
  ASSERT_TRUE(a.ok());
  // UnlinkStale removes a's served file, so b binds a new inode at the same path.
  auto b = UnixListener::Listen(path_, UnlinkStale);
  ASSERT_TRUE(b.ok());
  (*a)->Close();
  // a's Close compared device and inode, found b's file, and left it.
  ASSERT_TRUE(Reachable(path_));
  auto conn = (*b)->Accept(*bg_);
  EXPECT_TRUE(conn.ok());
  (*b)->Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));

  // Something else at the path: a file, or a link to the listener's own socket.
  for (bool link : {false, true}) {
    auto c = UnixListener::Listen(path_, UnlinkStale);
    ASSERT_TRUE(c.ok());
    std::string moved = dir_ + "/moved.sock";
    // The socket keeps its inode under the new name, so the identity the listener recorded now
    // belongs to moved.sock.
    fs::rename(path_, moved);
    if (link) {
      fs::create_symlink(moved, path_);
    } else {
      std::ofstream(path_) << "not a socket";
    }
    // Destroying the listener runs Close: lstat sees the regular file or the link itself, neither
    // with the recorded inode, so neither path_ nor moved.sock is removed.
    c->reset();
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_))) << link;
    EXPECT_TRUE(fs::exists(moved)) << link;
    fs::remove(path_);
    fs::remove(moved);
  }
}

// The descriptor the alarm frees, in the child below.
int g_spare = -1;
// Runs on SIGALRM in the child; closing the last descriptor opened gives the pending accept4 a
// free slot.
void freeSpare(int) { ::close(g_spare); }

TEST_F(UnixListenerTest, AcceptWaitsOutAFullDescriptorTable) {
  // In a child, so that the lowered limit stays there.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Each failed step ends the child with its own status, 10 to 14, so the parent's check tells
  // which one; _exit skips the test framework's exit handling in the child.
  if (pid == 0) {
    auto ctx = Context::Background();
    ctx->WakeFd();  // made now: nothing is left for it later
    // The listener and the client are made before the limit drops, so their descriptors already
    // exist.
    auto l = UnixListener::Listen(path_, UnlinkStale);
    if (!l.ok()) ::_exit(10);
    auto client = DialUnix(*ctx, path_);
    if (!client.ok()) ::_exit(11);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Only the soft limit drops, to 64; the loop then opens /dev/null until open fails with
    // EMFILE, and g_spare keeps the last descriptor opened.
    lim.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(12);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) g_spare = fd;
    if (errno != EMFILE || g_spare < 0) ::_exit(13);
    // The table is full: accept4 fails with EMFILE until the alarm frees one.
    ::signal(SIGALRM, freeSpare);
    ::alarm(1);
    // accept4 fails with EMFILE, so Accept pauses 100 ms at a time; the alarm after 1 s interrupts
    // one pause (EINTR ends it early) and closes g_spare, and the next accept4 gets that
    // descriptor.
    auto got = (*l)->Accept(*ctx);
    ::_exit(got.ok() ? 0 : 14);
  }
  int status = 0;
  bool ended = false;
  // Polls up to 1000 times 10 ms, about 10 s, before killing the child.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace common::net
