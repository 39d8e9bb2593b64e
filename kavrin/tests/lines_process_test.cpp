// The console and auxiliary lines of the nodes of a running kavrin, as
// their users meet them: UNIX socket clients of "con.sock" and "aux.sock",
// the real engine behind them, the docker program beside them.
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/testing/http_client_testing.hpp"
#include "common/testing/program_testing.hpp"
#include "common/testing/read_testing.hpp"
#include "common/testing/send_testing.hpp"
#include "kavrin/testing/engine_proxy_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr std::string_view kRestart = "Connection closed, restarting shell...\r\n\n";
// The test image with a shell as its main process, for the console.
const std::string kShellImage = "orrery-test/busybox-sh:latest";

void EnsureShellImage() {
  EnsureTestImage();
  EnsureImage(kShellImage, {"", R"(["/bin/sh"])"});
}

// A node body with more keys of the node itself (each with a leading comma).
std::string bodyWith(const TestNode& n, const std::string& keys) {
  std::string b = n.Body();
  b.insert(b.size() - 1, keys);
  return b;
}

std::string nodeDir(const KavrinProcess& k, const TestNode& n) { return k.base() + "/" + n.lab + "/" + n.id; }

bool isSocket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One client of a line.
class Line {
 public:
  explicit Line(const std::string& path) : fd_(ConnectUnix(path)) {}
  ~Line() { Close(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `want` has come (true), or the end or `limit` (false).
  // What came up to the end of `want` is consumed and given in `before`.
  bool Expect(std::string_view want, std::chrono::milliseconds limit = 20s, std::string* before = nullptr) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto at = buf_.find(want);
      if (at != std::string::npos) {
        if (before) *before = buf_.substr(0, at);
        buf_.erase(0, at + want.size());
        return true;
      }
      if (!fill(until)) return false;
    }
  }
  // Reads to the end of the connection (true) within `limit`; `rest` gets
  // what came that had not been consumed.
  bool Ended(std::string* rest = nullptr, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (fill(until)) {
    }
    if (rest) *rest = buf_;
    return ended_;
  }
  // Reads what comes until nothing has come for `quiet`, and drops it.
  void Drain(std::chrono::milliseconds quiet = 500ms) {
    while (fill(std::chrono::steady_clock::now() + quiet)) {
    }
    buf_.clear();
  }
  // Nothing arrives within `wait`.
  bool Quiet(std::chrono::milliseconds wait) {
    return buf_.empty() && common::testing::Quiet(fd_, wait);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One read before `until`; false when nothing came (the end, a failure
  // or the deadline).
  bool fill(common::testing::Deadline until) {
    if (ended_) return false;
    ssize_t n = common::testing::ReadSome(fd_, buf_, until);
    if (n == 0 || (n < 0 && errno != ETIMEDOUT)) ended_ = true;
    return n > 0;
  }
  int fd_ = -1;
  std::string buf_;
  bool ended_ = false;
};

// The body of an engine answer to GET `path` (its API on its own socket).
boost::json::value Engine(const std::string& path) {
  Line c("/var/run/docker.sock");
  if (!c.ok()) return {};
  const char* v = std::getenv("DOCKER_API_VERSION");
  c.Send("GET /v" + std::string(v && *v ? v : "1.41") + path + " HTTP/1.0\r\nHost: docker\r\n\r\n");
  std::string all;
  c.Ended(&all);
  auto at = all.find("\r\n\r\n");
  return at == std::string::npos ? boost::json::value() : Json(all.substr(at + 4));
}

// The exec instances the engine makes in one container, as a `docker events`
// stream that runs beside the test: exec id and command, in the order the
// engine made them. A one-off `docker events --since` would replay only what
// the engine still keeps of its latest events (of every container, the last
// 256): with many engine tests at once the node's own may be gone by then.
// The stream starts before the container is made; its `--since` covers the
// moment until the docker program has subscribed. The program is killed and
// reaped with this object.
class ExecEvents {
 public:
  ExecEvents(const std::string& name, int64_t since) {
    common::testing::ProgramOptions o;
    o.path = "/usr/bin/docker";
    o.argv0 = "docker";
    o.args = {"events", "--since", std::to_string(since), "--filter", "container=" + name, "--filter",
              "event=exec_create", "--format", "{{.Actor.Attributes.execID}} {{.Action}}"};
    auto p = common::testing::Program::Start(std::move(o));
    if (!p) throw std::runtime_error("docker events: " + p.error().Message());
    proc_ = std::move(*p);
  }

  // What has come so far: exec id and command.
  std::vector<std::pair<std::string, std::string>> All() const {
    std::string text = proc_->Stdout();
    auto last = text.rfind('\n');
    text.resize(last == std::string::npos ? 0 : last + 1);  // whole lines only
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      std::string cmd = line.substr(sp + 1);
      const std::string prefix = "exec_create: ";
      if (cmd.rfind(prefix, 0) == 0) cmd = cmd.substr(prefix.size());
      while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
      out.emplace_back(line.substr(0, sp), cmd);
    }
    return out;
  }

  // The ids of the execs of `cmd` so far.
  std::vector<std::string> Of(const std::string& cmd) const {
    std::vector<std::string> ids;
    for (const auto& [id, c] : All()) {
      if (c == cmd) ids.push_back(id);
    }
    return ids;
  }

  // The ids of the execs of `cmd` once there are `n` of them (or what there
  // is after the wait), and after `noMore` on top when the caller means
  // "exactly n": an exec the service made wrongly would show as one more.
  std::vector<std::string> Await(const std::string& cmd, size_t n, std::chrono::milliseconds noMore = 0ms) const {
    std::vector<std::string> ids;
    Eventually([&] { return (ids = Of(cmd)).size() >= n; });
    if (noMore > 0ms) {
      std::this_thread::sleep_for(noMore);
      ids = Of(cmd);
    }
    return ids;
  }

 private:
  std::unique_ptr<common::testing::Program> proc_;
};

// Long enough for an exec that the engine has made to reach the stream.
constexpr auto kNoMore = 500ms;

// The user setting of an exec's inspection ("" when the engine leaves it out).
std::string execUser(const boost::json::value& exec) {
  const auto& pc = exec.at("ProcessConfig").as_object();
  auto it = pc.find("user");
  return it == pc.end() ? "" : std::string(it->value().as_string());
}

// Whether the host process `pid` still exists (and is no zombie).
bool alive(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// A kavrin with one started node of `keys`, ready for its lines.
struct Started {
  KavrinProcess k;
  Cleanup cleanup;
  TestNode n;
  int64_t since = ::time(nullptr) - 1;
  ExecEvents execs{n.id, since};  // before the container is made

  explicit Started(const std::string& keys, std::vector<std::string> args = {}, std::string image = "")
      : k(std::move(args)) {
    if (!image.empty()) n.image = image;
    cleanup.Add(n);
    auto created = k.Do("POST", "/api/v0/containers", bodyWith(n, keys));
    EXPECT_EQ(created.status, 200) << created.body << k.Stderr();
    auto started = k.Do("PUT", n.Path("/start"));
    EXPECT_EQ(started.status, 200) << started.body << k.Stderr();
  }
  std::string dir() const { return nodeDir(k, n); }
  std::string aux() const { return dir() + "/aux.sock"; }
  std::string con() const { return dir() + "/con.sock"; }
};

TEST(KavrinLines, SocketsOfAStartedNodeOverWhateverWasLeftThere) {
  EnsureTestImage();
  KavrinProcess k;
  Cleanup cleanup;
  TestNode withShell, without;
  cleanup.Add(withShell);
  cleanup.Add(without);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", bodyWith(withShell, R"(,"shell":"/bin/sh")")).status, 200) << k.Stderr();
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", without.Body()).status, 200) << k.Stderr();

  // Left from earlier: a directory with contents, a link, a plain file.
  const std::string d1 = nodeDir(k, withShell), d2 = nodeDir(k, without);
  fs::create_directories(d1 + "/aux.sock/sub");
  WriteFile(d1 + "/aux.sock/sub/file", "x");
  WriteFile(k.base() + "/link-target", "keep me");
  fs::create_symlink(k.base() + "/link-target", d1 + "/con.sock");
  WriteFile(d2 + "/con.sock", "stale");

  ASSERT_EQ(k.Do("PUT", withShell.Path("/start")).status, 200) << k.Stderr();
  ASSERT_EQ(k.Do("PUT", without.Path("/start")).status, 200) << k.Stderr();
  EXPECT_TRUE(isSocket(d1 + "/aux.sock"));
  EXPECT_TRUE(isSocket(d1 + "/con.sock"));
  EXPECT_EQ(ReadFile(k.base() + "/link-target"), "keep me") << "the link went, not its target";
  EXPECT_TRUE(isSocket(d2 + "/con.sock"));
  EXPECT_FALSE(exists(d2 + "/aux.sock")) << "no shell, no auxiliary line";

  auto log = k.Stderr();
  auto auxAt = log.find("INFO listening id: " + withShell.id + " type: aux");
  auto conAt = log.find("INFO listening id: " + withShell.id + " type: con");
  ASSERT_NE(auxAt, std::string::npos) << log;
  EXPECT_LT(auxAt, conAt) << "the auxiliary line opens first";
}

TEST(KavrinLines, ConsoleEchoesAndServesOneClientAtATime) {
  EnsureShellImage();
  Started s(R"(,"day0cmd":["/bin/true"])", {}, kShellImage);
  Line first(s.con());
  ASSERT_TRUE(first.ok()) << s.k.Stderr();
  first.Send("echo $((6*7))\n");
  EXPECT_TRUE(first.Expect("42"));

  // The second waits in the listen queue: its input is kept, nothing comes.
  Line second(s.con());
  ASSERT_TRUE(second.ok());
  second.Send("echo $((7*8))\n");
  EXPECT_TRUE(second.Quiet(1500ms));
  first.Send("echo $((8*9))\n");
  EXPECT_TRUE(first.Expect("72")) << "the first is still served";

  first.Close();
  EXPECT_TRUE(second.Expect("56")) << "served once the first has gone";
  second.Send("echo $((9*9))\n");
  EXPECT_TRUE(second.Expect("81"));
  EXPECT_EQ(s.execs.Await("/bin/true", 1, kNoMore).size(), 1u) << "day-0 ran on the first connection only";
  EXPECT_EQ(count(s.k.Stderr(), "INFO connected id: " + s.n.id + " type: con"), 2u);
}

// A console client pastes 1 MiB of lines into a node whose main process
// never reads its input, and leaves while the bridge still waits to hand
// them on: the next client is served at once, not after the container.
TEST(KavrinLines, AClientThatLeavesDuringAPasteDoesNotHoldTheLine) {
  EnsureTestImage();
  Started s("");  // the test image's main process sleeps and reads nothing
  const std::string connected = "INFO connected id: " + s.n.id + " type: con";
  const std::string served = "INFO next id: " + s.n.id + " type: con";
  {
    Line first(s.con());
    ASSERT_TRUE(first.ok()) << s.k.Stderr();
    ASSERT_TRUE(Eventually([&] { return count(s.k.Stderr(), connected) == 1; })) << s.k.Stderr();
    ASSERT_GT(common::testing::PasteUntilFull(first.fd(), 1u << 20, 1s), 0u) << "the node took all of it";
  }
  // A held line would take the next client only once the container's main
  // process (a day's sleep) has ended; a free one takes it within a few of
  // the bridge's half-second polls. The bound is for a loaded host.
  constexpr auto kFreeWithin = 10s;
  const auto left = std::chrono::steady_clock::now();
  Line next(s.con());
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(Eventually([&] { return count(s.k.Stderr(), connected) == 2; }, kFreeWithin)) << s.k.Stderr();
  EXPECT_EQ(count(s.k.Stderr(), served), 1u) << s.k.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - left, kFreeWithin);
  EXPECT_THAT(s.k.Stderr(), Not(HasSubstr("ERROR")));
}

// A client that stops reading while the container writes without end: the
// engine waits for that output to be taken, and the container's end waits
// with it, so that a stop of the node would wait for the client. The client
// is let go once it has taken nothing for a while; the stop goes through and
// the line serves again after the next start.
TEST(KavrinLines, AClientThatStopsReadingDoesNotHoldTheNodesStop) {
  EnsureShellImage();
  for (const char* type : {"con", "aux"}) {
    SCOPED_TRACE(type);
    Started s(R"(,"shell":"/bin/sh")", {}, kShellImage);
    const std::string path = s.dir() + "/" + type + ".sock";
    Line stuck(path);
    ASSERT_TRUE(stuck.ok()) << s.k.Stderr();
    stuck.Send("yes\n");
    ASSERT_TRUE(stuck.Expect("y\r\ny\r\n")) << s.k.Stderr();
    // From here on the client reads nothing. The stop comes once the output
    // has filled every buffer on its way, the client's queue growing no more.
    for (int last = -1, i = 0; i < 30; ++i) {
      int queued = 0;
      ASSERT_EQ(::ioctl(stuck.fd(), FIONREAD, &queued), 0);
      if (queued == last) break;
      last = queued;
      std::this_thread::sleep_for(1s);
    }
    auto stop = s.k.Do("PUT", s.n.Path("/stop"));
    // A held stop is let go by the client's leaving, so that the test ends.
    if (stop.status != 200) stuck.Close();
    ASSERT_EQ(stop.status, 200) << "the stop waited for the client" << stop.body << s.k.Stderr();
    EXPECT_TRUE(Eventually([&] { return Inspect(s.n.id, "{{.State.Running}}") == "false"; })) << s.k.Stderr();
    EXPECT_TRUE(Eventually([&] {
      return count(s.k.Stderr(), std::string("ERROR container write id: ") + s.n.id + " type: " + type) == 1;
    })) << s.k.Stderr();
    EXPECT_TRUE(stuck.Ended(nullptr, 60s)) << "the client was let go";

    ASSERT_EQ(s.k.Do("PUT", s.n.Path("/start")).status, 200) << s.k.Stderr();
    Line next(path);
    ASSERT_TRUE(next.ok());
    next.Send("echo $((6*7))\n");
    EXPECT_TRUE(next.Expect("42")) << s.k.Stderr();
  }
}

// The service stops while a console client's paste waits for a main process
// that never reads its input: the write ends with the service, as our own
// end, logged as such and not as a failure of the container.
TEST(KavrinLines, ShutdownDuringAWaitingPasteIsOurOwnEnd) {
  EnsureTestImage();
  Started s("");  // the test image's main process sleeps and reads nothing
  Line con(s.con());
  ASSERT_TRUE(con.ok()) << s.k.Stderr();
  ASSERT_TRUE(Eventually([&] { return count(s.k.Stderr(), "INFO connected id: " + s.n.id + " type: con") == 1; }))
      << s.k.Stderr();
  ASSERT_GT(common::testing::PasteUntilFull(con.fd(), 1u << 20, 1s), 0u) << "the node took all of it";
  EXPECT_EQ(s.k.Stop(), 0);
  EXPECT_TRUE(con.Ended());
  auto log = s.k.Stderr();
  EXPECT_THAT(log, HasSubstr("INFO done ctx id: " + s.n.id + " type: con group: line.socket_to_cntr"));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
  EXPECT_THAT(log, HasSubstr("WaitGroup completed normally"));
}

// A console client pastes 4 MiB of lines into a main process that reads
// its input to the end, through the node's terminal as it is (echo on, as a
// shell's prompt has it), ends its input and reads to the end: every byte
// arrives, in order. The engine still holds part of a paste this large when
// the client's input ends; a close of the attach at that moment dropped it.
TEST(KavrinLines, APasteWhoseInputEndsArrivesWhole) {
  const std::string image = "orrery-test/busybox-cat:latest";
  EnsureTestImage();
  EnsureImage(image, {"", R"(["/bin/sh","-c","cat >/tmp/in"])"});
  Started s("", {}, image);
  std::string paste;
  for (int i = 0; paste.size() < (4u << 20); ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "%08d abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n", i);
    paste += line;
  }
  Line con(s.con());
  ASSERT_TRUE(con.ok()) << s.k.Stderr();
  std::thread reader([&] { EXPECT_TRUE(con.Ended(nullptr, 120s)) << "the line ends after the paste"; });
  con.Send(paste);
  ::shutdown(con.fd(), SHUT_WR);
  reader.join();

  auto size = [&] { return Docker({"exec", s.n.id, "busybox", "stat", "-c", "%s", "/tmp/in"}).out; };
  EXPECT_TRUE(Eventually([&] { return size() == std::to_string(paste.size()); }, 60s))
      << size() << " of " << paste.size() << " bytes arrived\n" << s.k.Stderr();
  TempDir tmp;
  ASSERT_EQ(Docker({"cp", s.n.id + ":/tmp/in", tmp.path() + "/in"}).code, 0);
  EXPECT_TRUE(ReadFile(tmp.path() + "/in") == paste) << "the paste changed on its way";
  EXPECT_THAT(s.k.Stderr(), Not(HasSubstr("ERROR")));
}

// A console client that comes while the program can start no thread (an
// address-space limit, and idle HTTP connections holding what there was)
// is closed with an ERROR; the program goes on and serves the next one.
TEST(KavrinLines, ConsoleClientWithoutAThreadIsClosedAndTheNextServed) {
  EnsureShellImage();
  Started s("", {}, kShellImage);
  long vm = 0;
  {
    std::ifstream in("/proc/" + std::to_string(s.k.pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmSize:", 0) == 0) vm = std::stol(line.substr(7));
    }
  }
  ASSERT_GT(vm, 0);
  // Only the soft limit, so that it can be lifted again.
  rlimit tight{static_cast<rlim_t>(vm + 400 * 1024) * 1024, RLIM_INFINITY};
  rlimit open{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(s.k.pid(), RLIMIT_AS, &tight, nullptr), 0);

  std::vector<int> idle;
  for (int i = 0; i < 300 && count(s.k.Stderr(), "start task http-conn") == 0; ++i) {
    int fd = common::testing::ConnectLoopback(s.k.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(Eventually([&] { return count(s.k.Stderr(), "start task http-conn") > 0; })) << s.k.Stderr();

  Line refused(s.con());
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused.Ended()) << "a client without its task is closed";
  EXPECT_TRUE(Eventually([&] {
    return count(s.k.Stderr(), "ERROR connection closed id: " + s.n.id + " type: con") == 1;
  })) << s.k.Stderr();

  for (int fd : idle) ::close(fd);
  ASSERT_EQ(::prlimit(s.k.pid(), RLIMIT_AS, &open, nullptr), 0);
  Line next(s.con());
  ASSERT_TRUE(next.ok());
  next.Send("echo $((6*7))\n");
  EXPECT_TRUE(next.Expect("42")) << s.k.Stderr();
  EXPECT_EQ(s.k.Get("/api/v0/ready").status, 200);
}

TEST(KavrinLines, ShellUsersAndDayZeroUsers) {
  EnsureTestImage();
  struct Case {
    const char* name;
    std::string keys;         // of the node
    std::string dockerExtra;  // of its "docker" record
    std::string shellUser;    // what `id -u` says in the shell
    std::string day0User;
    std::string execUser;  // the shell exec's user as the engine shows it
  } cases[] = {
      {"the container's default", "", "", "0", "0", ""},
      {"a user id", R"(,"user_id":1000)", "", "1000", "1000", "1000"},
      {"0 over the container's own user", R"(,"user_id":0)", R"(,"misc_args":["--user=1000"])", "0", "0", "0"},
      // Given none, the engine fills the container's own in.
      {"the container's own user", "", R"(,"misc_args":["--user=1000"])", "1000", "0", "1000"},
  };
  KavrinProcess k;
  Cleanup cleanup;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode n;
    n.dockerExtra = c.dockerExtra;
    cleanup.Add(n);
    ExecEvents execs(n.id, ::time(nullptr) - 1);
    auto body = bodyWith(n, R"(,"shell":"/bin/sh","day0cmd":["/bin/sh","-c","echo d=$(id -u)="])" + c.keys);
    ASSERT_EQ(k.Do("POST", "/api/v0/containers", body).status, 200) << body << k.Stderr();
    ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
    Line aux(nodeDir(k, n) + "/aux.sock");
    ASSERT_TRUE(aux.ok());
    aux.Send("echo u=$(id -u)=\n");
    EXPECT_TRUE(aux.Expect("u=" + c.shellUser + "=\r\n")) << k.Stderr();
    EXPECT_TRUE(Eventually([&] {
      return ReadFile(nodeDir(k, n) + "/day0.log").find("d=" + c.day0User + "=\n") != std::string::npos;
    })) << ReadFile(nodeDir(k, n) + "/day0.log");
    auto shells = execs.Await("/bin/sh", 1);
    ASSERT_EQ(shells.size(), 1u);
    auto exec = Engine("/exec/" + shells[0] + "/json");
    ASSERT_TRUE(exec.is_object()) << shells[0];
    EXPECT_EQ(execUser(exec), c.execUser);
    EXPECT_EQ(exec.at("ProcessConfig").at("privileged").as_bool(), false);
    EXPECT_EQ(exec.at("ProcessConfig").at("tty").as_bool(), true);
    EXPECT_EQ(count(k.Stderr(), "aux exec user id: " + n.id), c.keys.empty() ? 0u : 2u) << "shell and day-0";
  }
}

TEST(KavrinLines, ExitingTheShellGivesTheTextAndANewShell) {
  EnsureTestImage();
  Started s(R"(,"shell":"/bin/sh")");
  Line aux(s.aux());
  ASSERT_TRUE(aux.ok());
  aux.Send("echo $((6*7))\n");
  ASSERT_TRUE(aux.Expect("42"));
  aux.Send("exit\n");
  ASSERT_TRUE(aux.Expect(kRestart)) << s.k.Stderr();
  // Typed while the new shell starts: it is the new shell's.
  aux.Send("echo $((7*8))\n");
  EXPECT_TRUE(aux.Expect("56")) << s.k.Stderr();
  EXPECT_EQ(s.execs.Await("/bin/sh", 2).size(), 2u);
}

TEST(KavrinLines, LeavingTheAuxiliaryLineKillsTheShell) {
  EnsureTestImage();
  Started s(R"(,"shell":"/bin/sh")");
  Line aux(s.aux());
  ASSERT_TRUE(aux.ok());
  aux.Send("echo $((6*7))\n");
  ASSERT_TRUE(aux.Expect("42"));
  auto shells = s.execs.Await("/bin/sh", 1);
  ASSERT_EQ(shells.size(), 1u);
  auto pid = Engine("/exec/" + shells[0] + "/json").at("Pid").to_number<int64_t>();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(alive(pid));

  aux.Close();
  EXPECT_TRUE(Eventually([&] { return !alive(pid); })) << s.k.Stderr();
  EXPECT_THAT(s.k.Stderr(), HasSubstr("sending kill id: " + s.n.id + " type: aux pid: " + std::to_string(pid)));
  EXPECT_TRUE(Eventually([&] { return !Engine("/exec/" + shells[0] + "/json").at("Running").as_bool(); }));

  // The line stays open for the next client.
  Line again(s.aux());
  again.Send("echo $((7*8))\n");
  EXPECT_TRUE(again.Expect("56"));
}

TEST(KavrinLines, ShellsThatCannotRunGiveTheirTextThenTheEnd) {
  EnsureTestImage();
  KavrinProcess k;
  Cleanup cleanup;
  struct Case {
    std::string shell, text;
  } cases[] = {{"/no/such/shell", "command not executable"}, {"/bin/false", "command error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    TestNode n;
    cleanup.Add(n);
    ASSERT_EQ(k.Do("POST", "/api/v0/containers", bodyWith(n, R"(,"shell":")" + c.shell + "\"")).status, 200);
    ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
    for (int attempt = 0; attempt < 2; ++attempt) {
      Line aux(nodeDir(k, n) + "/aux.sock");
      ASSERT_TRUE(aux.ok()) << "the line stays open";
      std::string got;
      EXPECT_TRUE(aux.Ended(&got, 60s));
      // A shell that the engine still shows running when it is inspected
      // counts as started, and its end as a shell's end: on a loaded host
      // /bin/false may take a few rounds before it is caught ending at once.
      while (c.shell == "/bin/false" && got.rfind(kRestart, 0) == 0) got.erase(0, kRestart.size());
      EXPECT_EQ(got, c.text);
    }
  }
}

TEST(KavrinLines, DayZeroRunsOncePerStartIntoItsLog) {
  EnsureTestImage();
  // Output on both streams, and a `cat` that ends only because its input has.
  // The pauses order the lines: the engine reads the two streams apart.
  Started s(
      R"(,"shell":"/bin/sh","day0cmd":["/bin/sh","-c","echo out; sleep 0.2; echo err >&2; cat; sleep 0.2; echo end"])");
  const std::string cmd = "/bin/sh -c echo out; sleep 0.2; echo err >&2; cat; sleep 0.2; echo end";
  // Each frame: the stream, three zero bytes, the big-endian length, the bytes.
  const std::string frames = std::string("\x01\0\0\0\0\0\0\x04" "out\n", 12) +
                             std::string("\x02\0\0\0\0\0\0\x04" "err\n", 12) +
                             std::string("\x01\0\0\0\0\0\0\x04" "end\n", 12);
  EXPECT_FALSE(exists(s.dir() + "/day0.log")) << "not before the first connection";
  {
    Line con(s.con());
    ASSERT_TRUE(con.ok());
    EXPECT_TRUE(Eventually([&] { return ReadFile(s.dir() + "/day0.log") == frames; }))
        << ReadFile(s.dir() + "/day0.log") << s.k.Stderr();
  }
  {
    Line aux(s.aux());
    aux.Send("echo $((6*7))\n");
    EXPECT_TRUE(aux.Expect("42"));
  }
  auto runs = s.execs.Await(cmd, 1, kNoMore);
  ASSERT_EQ(runs.size(), 1u) << "once per start, whichever line comes first";
  auto exec = Engine("/exec/" + runs[0] + "/json");
  EXPECT_EQ(execUser(exec), "0");
  EXPECT_EQ(exec.at("ProcessConfig").at("privileged").as_bool(), false) << "day0privs netadmin";
  EXPECT_EQ(exec.at("ProcessConfig").at("tty").as_bool(), false);

  // A stop clears the flag: the next start runs it again, into a fresh log.
  ASSERT_EQ(s.k.Do("PUT", s.n.Path("/stop")).status, 200);
  ASSERT_EQ(s.k.Do("PUT", s.n.Path("/start")).status, 200) << s.k.Stderr();
  WriteFile(s.dir() + "/day0.log", std::string(100, 'x'));
  {
    Line aux(s.aux());
    ASSERT_TRUE(aux.ok());
    EXPECT_EQ(s.execs.Await(cmd, 2).size(), 2u);
    EXPECT_TRUE(Eventually([&] { return ReadFile(s.dir() + "/day0.log") == frames; }))
        << ReadFile(s.dir() + "/day0.log");
  }
}

// The engine's event stream is the test's (a proxy writes it; all else is
// the real engine) and says nothing: the end of the node's run, killed
// outside the service, is never seen, as when the stream was away. The next
// start is a new run all the same, and its first connection runs day-0.
TEST(KavrinLines, DayZeroRunsAgainAfterARunWhoseEndWasNotSeen) {
  EnsureTestImage();
  TempDir proxyDir("kvpx");
  HoldingProxy proxy(proxyDir.path() + "/engine.sock", "/var/run/docker.sock", "");
  proxy.ScriptStreams("/events");
  KavrinProcess k({}, nullptr, {}, {"DOCKER_HOST=" + proxy.Host()});
  ASSERT_TRUE(Eventually([&] { return proxy.Streams() == 1; })) << k.Stderr();
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  ExecEvents execs(n.id, ::time(nullptr) - 1);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", bodyWith(n, R"(,"day0cmd":["/bin/true"])")).status, 200) << k.Stderr();
  const std::string con = nodeDir(k, n) + "/con.sock";
  for (size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
    {
      Line line(con);
      ASSERT_TRUE(line.ok()) << k.Stderr();
      EXPECT_EQ(execs.Await("/bin/true", run, kNoMore).size(), run) << "day-0 once in each run";
    }
    ASSERT_EQ(Docker({"kill", n.id}).code, 0);
    ASSERT_TRUE(Eventually([&] { return Inspect(n.id, "{{.State.Running}}") == "false"; }));
  }
  EXPECT_THAT(k.Stderr(), Not(HasSubstr("event container died"))) << "the end was seen after all";
}

TEST(KavrinLines, DayZeroIsPrivilegedOnlyWithItsSetting) {
  EnsureTestImage();
  Started s(R"(,"day0cmd":["/bin/true"])", {"-day0privs", "privileged"});
  Line con(s.con());
  ASSERT_TRUE(con.ok());
  auto runs = s.execs.Await("/bin/true", 1);
  ASSERT_EQ(runs.size(), 1u);
  // On some hosts the engine cannot hand a privileged exec every capability
  // ("unable to apply caps"): the setting is what counts here.
  auto exec = Engine("/exec/" + runs[0] + "/json");
  EXPECT_EQ(exec.at("ProcessConfig").at("privileged").as_bool(), true);
  EXPECT_EQ(execUser(exec), "0");
}

TEST(KavrinLines, LinesCloseAtDeathAndOpenAtEveryStart) {
  EnsureTestImage();
  Started s(R"(,"shell":"/bin/sh")");
  ASSERT_TRUE(isSocket(s.aux()) && isSocket(s.con()));

  ASSERT_EQ(Docker({"kill", s.n.id}).code, 0);
  EXPECT_TRUE(Eventually([&] { return !exists(s.aux()) && !exists(s.con()); })) << s.k.Stderr();
  EXPECT_THAT(s.k.Stderr(), HasSubstr("closing aux id: " + s.n.id));
  EXPECT_THAT(s.k.Stderr(), HasSubstr("closing console id: " + s.n.id));

  // Started by hand: the service opens them again.
  ASSERT_EQ(Docker({"start", s.n.id}).code, 0);
  EXPECT_TRUE(Eventually([&] { return isSocket(s.aux()) && isSocket(s.con()); })) << s.k.Stderr();
  {
    Line aux(s.aux());
    aux.Send("echo $((6*7))\n");
    EXPECT_TRUE(aux.Expect("42"));
  }

  ASSERT_EQ(s.k.Do("PUT", s.n.Path("/stop")).status, 200);
  EXPECT_TRUE(Eventually([&] { return !exists(s.aux()) && !exists(s.con()); }));
  ASSERT_EQ(s.k.Do("PUT", s.n.Path("/start")).status, 200);
  EXPECT_TRUE(isSocket(s.aux()) && isSocket(s.con())) << "open when the start answers";
}

TEST(KavrinLines, ShutdownEndsTheClientsAndTheLines) {
  EnsureShellImage();
  Started s(R"(,"shell":"/bin/sh")", {}, kShellImage);
  Line con(s.con()), aux(s.aux());
  ASSERT_TRUE(con.ok() && aux.ok());
  con.Send("echo $((6*7))\n");
  ASSERT_TRUE(con.Expect("42"));
  aux.Send("echo $((7*8))\n");
  ASSERT_TRUE(aux.Expect("56"));
  con.Drain();  // the prompts
  aux.Drain();
  auto shells = s.execs.Await("/bin/sh", 1);
  ASSERT_EQ(shells.size(), 1u);
  auto pid = Engine("/exec/" + shells[0] + "/json").at("Pid").to_number<int64_t>();
  // Waiting in the listen queue meanwhile.
  Line queued(s.con());

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.k.Stop(), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 15s);
  std::string conRest, auxRest, queuedRest;
  EXPECT_TRUE(con.Ended(&conRest));
  EXPECT_TRUE(aux.Ended(&auxRest));
  EXPECT_TRUE(queued.Ended(&queuedRest));
  EXPECT_EQ(conRest, "") << "no text on our own end";
  EXPECT_EQ(auxRest, "");
  EXPECT_EQ(queuedRest, "");
  EXPECT_FALSE(exists(s.aux()));
  EXPECT_FALSE(exists(s.con()));
  EXPECT_TRUE(Eventually([&] { return !alive(pid); })) << "the shell was killed";
  auto log = s.k.Stderr();
  EXPECT_THAT(log, HasSubstr("WaitGroup completed normally"))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_THAT(log, Not(HasSubstr(std::string(kRestart.substr(0, 17)))));
  EXPECT_EQ(Inspect(s.n.id, "{{.State.Running}}"), "true") << "nodes outlive the service";
}

TEST(KavrinLines, SyncAtStartUpReopensTheLines) {
  EnsureShellImage();
  TempDir base;
  Cleanup cleanup;
  TestNode n;
  n.image = kShellImage;
  cleanup.Add(n);
  const std::string dir = base.path() + "/" + n.lab + "/" + n.id;
  {
    KavrinProcess a({"-base", base.path()});
    ASSERT_EQ(a.Do("POST", "/api/v0/containers", bodyWith(n, R"(,"shell":"/bin/sh")")).status, 200);
    ASSERT_EQ(a.Do("PUT", n.Path("/start")).status, 200) << a.Stderr();
    ASSERT_TRUE(isSocket(dir + "/con.sock"));
    EXPECT_EQ(a.Stop(), 0);
  }
  EXPECT_FALSE(exists(dir + "/con.sock"));
  KavrinProcess b({"-base", base.path(), "-sync"});
  EXPECT_TRUE(isSocket(dir + "/aux.sock")) << b.Stderr();
  Line con(dir + "/con.sock");
  con.Send("echo $((6*7))\n");
  EXPECT_TRUE(con.Expect("42")) << b.Stderr();
}

// 1 MiB out of and 64 KiB into a shell whose terminal is raw, byte for byte.
TEST(KavrinLines, ARawTerminalCarriesEveryByte) {
  EnsureTestImage();
  Started s(R"(,"shell":"/bin/sh")");
  TempDir tmp;
  std::mt19937 rnd(12345);
  std::string out(1 << 20, '\0'), in(64 << 10, '\0');
  for (auto& c : out) c = static_cast<char>(rnd());
  // ctrl-p starts the engine's detach sequence on input; none of it here.
  for (auto& c : in) {
    do c = static_cast<char>(rnd());
    while (c == '\x10');
  }
  WriteFile(tmp.path() + "/blob", out);
  ASSERT_EQ(Docker({"cp", tmp.path() + "/blob", s.n.id + ":/tmp/blob"}).code, 0);

  Line aux(s.aux());
  ASSERT_TRUE(aux.ok());
  aux.Send(
      "busybox stty raw -echo; echo RE\"\"ADY; busybox cat /tmp/blob; busybox head -c 65536 >/tmp/in; "
      "busybox stty sane; echo DO\"\"NE\n");
  ASSERT_TRUE(aux.Expect("READY\n")) << s.k.Stderr();
  std::thread writer([&] { aux.Send(in); });
  std::string got;
  bool done = aux.Expect("DONE\r\n", 60s, &got);
  writer.join();
  ASSERT_TRUE(done) << got.size();
  EXPECT_EQ(got.size(), out.size());
  EXPECT_TRUE(got == out) << "output changed on its way";
  ASSERT_EQ(Docker({"cp", s.n.id + ":/tmp/in", tmp.path() + "/in"}).code, 0);
  EXPECT_TRUE(ReadFile(tmp.path() + "/in") == in) << "input changed on its way";
}

TEST(KavrinLines, SocketPathsTooLongForAUnixAddressAreRefused) {
  EnsureTestImage();
  TempDir top;
  // Over 24 characters: "<base>/<lab id>/<node id>/aux.sock" no longer fits.
  const std::string base = top.path() + "/base-directory-too-long";
  ASSERT_GT(base.size(), 24u);
  fs::create_directories(base);
  Started s(R"(,"shell":"/bin/sh")", {"-base", base});
  const std::string dir = base + "/" + s.n.lab + "/" + s.n.id;
  EXPECT_EQ(Inspect(s.n.id, "{{.State.Running}}"), "true") << "the start goes on";
  auto log = s.k.Stderr();
  EXPECT_THAT(log, HasSubstr("ERROR aux id: " + s.n.id + " err: \"listen unix " + dir + "/aux.sock"));
  EXPECT_THAT(log, HasSubstr("ERROR console id: " + s.n.id + " err: \"listen unix " + dir + "/con.sock"));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".so"), std::string::npos) << e.path() << " cut short";
  }
}

}  // namespace
}  // namespace kavrin::testing
