// The display processes: their command lines and process set-up (through a
// stand-in that records what it was given), then the real Xvfb and x11vnc
// with the authority file, readiness and the peers a user's viewer and X
// clients are.
#include "kavrin/display/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/proc/signals.hpp"
#include "common/testing/file_testing.hpp"
#include "common/testing/proc_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/display/authority.hpp"
#include "kavrin/display/display_testing.hpp"
#include "kavrin/display/numbers.hpp"
#include "kavrin/display/readiness.hpp"

namespace kavrin::display {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Xvfb's readiness signal reaches this process through the signal hub,
// which needs the signals blocked before any thread starts.
const bool kSignalsBlocked = (common::proc::BlockSignals(), true);

namespace fs = std::filesystem;

using common::testing::TempDir;

// A display server of the test; ended with SIGINT and collected.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  // The moved-from Child gets -1, so its destructor neither signals nor waits.
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~Child() { End(); }
  pid_t pid() const { return pid_; }
  // The signal or exit status that ended it.
  int End(int signo = SIGINT) {
    // The guard also keeps kill() away from pid 0 and -1, which would signal the whole process
    // group or every process the caller may signal.
    if (pid_ <= 0) return -1;
    ::kill(pid_, signo);
    return Collect(10s);
  }
  // Polls with WNOHANG every 10ms. Past the limit it sends SIGKILL and blocks until the child is
  // reaped, so the pid is always collected.
  int Collect(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    int status = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    // Death by signal maps to 128 plus the signal number, so a server killed by SIGINT would not
    // give 0. A normal exit gives the plain exit code.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
};

// Polls every 20ms until the limit, then checks once more so a condition that turns true right at
// the deadline still counts.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(DisplayServers, CommandLines) {
  EXPECT_THAT(XvfbArgs(203, Geometry{1024, 768, 24}),
              ElementsAre(":203", "-screen", "0", "1024x768x24", "-noreset", "-once", "-nolisten", "tcp", "-auth",
                          "xauthority"));
  EXPECT_THAT(X11vncArgs(203, "/b/l/n"),
              ElementsAre("-display", ":203", "-auth", "/b/l/n/xauthority", "-nopw", "-unixsock", "vnc.sock",
                          "-rfbport", "0", "-rfbportv6", "0", "-noxdamage", "-xkb", "-no6", "-noipv4", "-noipv6",
                          "-shared", "-forever", "-noncache"));
}

TEST(DisplayServers, LogFilesAreTruncatedAtEachOpen) {
  TempDir d{"kvds"};
  // Text already in the file shows that a second open truncates it.
  std::ofstream(d.path() + "/vnc.log") << "the previous run's text";
  auto f = OpenServerLog(d.path(), kX11vncLog);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(common::testing::ReadFile(d.path() + "/vnc.log"), "");
  std::fclose(*f);
  // The error message is "<call> <path>: <lowercase errno text>".
  EXPECT_EQ(OpenServerLog("/nonexistent", kXvfbLog).error().Message(),
            "open /nonexistent/xvfb.log: no such file or directory");
}

// What the stand-in recorded of a run: its arguments and set-up.
struct Record {
  std::vector<std::string> argv;
  // Filled only from lines whose first word is one of these keys.
  std::map<std::string, std::string> setup;  // "sigign", "pgid", "cwd"
};

// Every line up to the "sigign" line is an argument. From then on, lines only feed setup, since
// the argv branch stops once "sigign" is present; the "sigign" line itself goes to setup before
// that check.
Record readRecord(const std::string& path) {
  Record r;
  std::istringstream in(common::testing::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    for (const char* k : {"sigign", "pgid", "cwd"}) {
      if (sp != std::string::npos && line.substr(0, sp) == k) r.setup[k] = line.substr(sp + 1);
    }
    if (!r.setup.count("sigign")) r.argv.push_back(line);
  }
  return r;
}

TEST(DisplayServers, ProcessSetUpOfBothServers) {
  TempDir node{"kvds"}, records{"kvds"};
  ::setenv("ORRERY_STANDIN_DIR", records.path().c_str(), 1);
  ::setenv("ORRERY_STANDIN_XVFB", "silent", 1);
  // A display number from DisplayNumbers rather than a fixed one, so the socket path is the one
  // Next gives.
  DisplayNumbers numbers;
  auto n = numbers.Next();
  ASSERT_TRUE(n) << n.error().Message();

  struct Case {
    const char* role;
    std::vector<std::string> args;
    bool ignoreUsr1;
    const char* logName;
  };
  const Case cases[] = {
      {"xvfb", XvfbArgs(*n, Geometry{800, 600, 16}), true, kXvfbLog},
      {"x11vnc", X11vncArgs(*n, node.path()), false, kX11vncLog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    auto log = OpenServerLog(node.path(), c.logName);
    ASSERT_TRUE(log);
    auto pid = SpawnServer(DISPLAY_STANDIN_PATH, c.args, node.path(), *log, c.ignoreUsr1);
    ASSERT_TRUE(pid) << pid.error().Message();
    Child child(*pid);
    // The program at DISPLAY_STANDIN_PATH writes "<role>.<pid>.tmp" and renames it, so once this
    // path exists the whole record is there.
    const std::string rec = records.path() + "/" + c.role + "." + std::to_string(*pid);
    ASSERT_TRUE(eventually([&] { return fs::exists(rec); }));
    Record r = readRecord(rec);
    std::vector<std::string> argv{DISPLAY_STANDIN_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_THAT(r.argv, ElementsAreArray(argv));
    // The SigIgn mask from /proc is hexadecimal, with bit (signo-1) set for each ignored signal.
    const uint64_t ignored = std::stoull(r.setup["sigign"], nullptr, 16);
    EXPECT_EQ((ignored >> (SIGUSR1 - 1)) & 1, c.ignoreUsr1 ? 1u : 0u);
    EXPECT_EQ((ignored >> (SIGINT - 1)) & 1, 0u) << "SIGINT must end it";
    // A process group id equal to the pid means the child leads a group of its own.
    EXPECT_EQ(r.setup["pgid"], std::to_string(*pid)) << "a process group of its own";
    EXPECT_EQ(r.setup["cwd"], node.path());
    // The /proc/<pid>/fd links show where the child's descriptors 0, 1 and 2 lead.
    auto fd = [&](int i) { return fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(i)); };
    EXPECT_EQ(fd(0), "/dev/null");
    EXPECT_EQ(fd(1), "/dev/null");
    EXPECT_EQ(fd(2), node.path() + "/" + c.logName);
    // 0 means the child exited normally on SIGINT rather than being killed by it, which would give
    // 128 plus the signal number.
    EXPECT_EQ(child.End(), 0);
    std::fclose(*log);
  }
  ::unsetenv("ORRERY_STANDIN_XVFB");
  ::unsetenv("ORRERY_STANDIN_DIR");

  // A null log is allowed. The spawn error names the missing program's path.
  auto missing = SpawnServer("/nonexistent/Xvfb", XvfbArgs(*n, Geometry{800, 600, 16}), node.path(), nullptr, true);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("/nonexistent/Xvfb"));
}

// Whether one of `inodes` is an IP socket (TCP or UDP, v4 or v6).
bool holdsIpSocket(const std::vector<std::string>& inodes) {
  // Matches the process's socket inodes against the inode column of each kernel socket table.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    for (const auto& row : common::testing::SocketTable(table)) {
      if (std::find(inodes.begin(), inodes.end(), row.inode) != inodes.end()) return true;
    }
  }
  return false;
}

TEST(DisplayServers, RealServersWithTheAuthorityFile) {
  TempDir node{"kvds"};
  DisplayNumbers numbers;
  auto n = numbers.Next();
  ASSERT_TRUE(n) << n.error().Message();
  const XPaths x;
  auto cookie = GenerateCookie();
  ASSERT_TRUE(cookie);
  ASSERT_FALSE(WriteXAuthorityRecord(node.path(), "h", *cookie));
  // The cookie bytes as a string, as XConnect takes them.
  const std::string raw(reinterpret_cast<const char*>(cookie->bytes.data()), cookie->bytes.size());

  Readiness readiness;
  // The subscription is made before Xvfb is spawned so its SIGUSR1 cannot arrive unseen. Each
  // delivery passes its sender's pid to Signal.
  auto sub = common::proc::SignalHub::Instance().Subscribe(
      SIGUSR1, [&](const common::proc::SignalInfo& si) { readiness.Signal(si.pid); });
  auto watch = readiness.Watch(*n, 10s);
  auto xlog = OpenServerLog(node.path(), kXvfbLog);
  ASSERT_TRUE(xlog);
  Programs programs;
  auto xpid = SpawnServer(programs.xvfb, XvfbArgs(*n, Geometry{1024, 768, 24}), node.path(), *xlog, true);
  ASSERT_TRUE(xpid) << xpid.error().Message();
  Child xvfb(*xpid);
  // Started comes after the spawn returns; a signal in between is kept by the watch and matched
  // here.
  readiness.Started(watch, *xpid);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  // On failure Xvfb's log is printed to show why it never became ready.
  ASSERT_EQ(readiness.Wait(watch, *ctx), Outcome::Ready) << common::testing::ReadFile(node.path() + "/xvfb.log");
  EXPECT_FALSE(readiness.ReadyBySocket(watch)) << "its own signal";

  // With the right cookie the X handshake succeeds (status 1) and reports the configured screen.
  auto ok = testing::XConnect(x.Socket(*n), raw);
  EXPECT_EQ(ok.status, 1) << ok.reason;
  EXPECT_EQ(ok.width, 1024);
  EXPECT_EQ(ok.height, 768);
  EXPECT_EQ(ok.depth, 24);
  // The socket connection itself succeeds without a cookie, but the handshake is refused with
  // status 0.
  auto none = testing::XConnect(x.Socket(*n), "");
  EXPECT_TRUE(none.connected);
  EXPECT_EQ(none.status, 0) << "no cookie, no display";
  auto wrong = testing::XConnect(x.Socket(*n), std::string(16, 'x'));
  EXPECT_EQ(wrong.status, 0);

  auto vlog = OpenServerLog(node.path(), kX11vncLog);
  ASSERT_TRUE(vlog);
  auto vpid = SpawnServer(programs.x11vnc, X11vncArgs(*n, node.path()), node.path(), *vlog, false);
  ASSERT_TRUE(vpid) << vpid.error().Message();
  Child vnc(*vpid);
  testing::RfbInit rfb;
  // x11vnc sends no readiness signal, so the test polls until vnc.sock completes the RFB greeting.
  ASSERT_TRUE(eventually([&] {
    rfb = testing::RfbConnect(node.path() + "/vnc.sock");
    return rfb.accepted;
  })) << common::testing::ReadFile(node.path() + "/vnc.log");
  EXPECT_EQ(rfb.version, "RFB 003.008\n");
  EXPECT_EQ(rfb.width, 1024);
  EXPECT_EQ(rfb.height, 768);
  EXPECT_FALSE(holdsIpSocket(common::testing::SocketInodes(*vpid))) << "vnc.sock is its only endpoint";
  EXPECT_FALSE(holdsIpSocket(common::testing::SocketInodes(*xpid))) << "-nolisten tcp";

  // SIGINT ends both; the X server takes its socket and lock file along.
  EXPECT_EQ(vnc.End(), 0) << common::testing::ReadFile(node.path() + "/vnc.log");
  EXPECT_EQ(xvfb.End(), 0);
  // After a normal exit Xvfb has removed both its display socket and its lock file.
  EXPECT_FALSE(fs::exists(x.Socket(*n)));
  EXPECT_FALSE(fs::exists(x.Lock(*n)));
  std::fclose(*xlog);
  std::fclose(*vlog);
}

TEST(DisplayServers, AnImpossibleDepthEndsXvfbAtOnce) {
  TempDir node{"kvds"};
  DisplayNumbers numbers;
  auto n = numbers.Next();
  ASSERT_TRUE(n);
  ASSERT_FALSE(WriteXAuthorityPlaceholder(node.path()));
  auto log = OpenServerLog(node.path(), kXvfbLog);
  ASSERT_TRUE(log);
  // Depth 9 makes Xvfb exit on its own. The placeholder authority file means the -auth path
  // exists, so the depth alone ends the start.
  auto pid = SpawnServer(Programs{}.xvfb, XvfbArgs(*n, Geometry{1024, 768, 9}), node.path(), *log, true);
  ASSERT_TRUE(pid);
  Child xvfb(*pid);
  // Collect sends no signal and waits for Xvfb's own exit, whose status must be nonzero.
  EXPECT_NE(xvfb.Collect(10s), 0);
  EXPECT_FALSE(fs::exists(XPaths{}.Socket(*n)));
  std::fclose(*log);
}

}  // namespace
}  // namespace kavrin::display
