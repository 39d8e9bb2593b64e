// VNC displays of a running kavrin with the real Xvfb, x11vnc and engine:
// nodes created, started, stopped and started again; what the two servers
// are given; the cookie from the host and from inside the node; a viewer on
// "vnc.sock"; a depth the X server refuses; a start the engine refuses; the
// late "die" of an earlier run, which leaves the new run alone; and a
// restarted service that adopts the servers still running, or ends those a
// stop while it was away left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kavrin/display/authority.hpp"
#include "kavrin/display/display_testing.hpp"
#include "kavrin/display/numbers.hpp"
#include "kavrin/display/pidfile.hpp"
#include "kavrin/docker/types.hpp"
#include "kavrin/testing/engine_proxy_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace dt = kavrin::display::testing;

const display::XPaths kX;

// A VNC node of the test image.
struct VncNode : TestNode {
  int64_t width = 1024, height = 768, depth = 24;
  std::string Body() const {
    std::string b = TestNode::Body();
    b.insert(b.size() - 1, ",\"vnc\":{\"depth\":" + std::to_string(depth) + ",\"height\":" + std::to_string(height) +
                               ",\"width\":" + std::to_string(width) + "}");
    return b;
  }
  std::string Dir(const std::string& base) const { return base + "/" + lab + "/" + id; }
};

int64_t displayOf(const std::string& dir) {
  auto v = Json(ReadFile(dir + "/docker.json"));
  return v.is_object() && v.as_object().contains("display") ? v.at("display").as_int64() : 0;
}

pid_t pidIn(const std::string& file) {
  auto text = ReadFile(file);
  return text.empty() ? 0 : std::atoi(text.c_str());
}

bool alive(pid_t pid) { return display::testing::Running(pid); }

std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// A field of /proc/<pid>/status ("SigIgn"), or of /proc/<pid>/stat by
// number counted after the command name (2: the process group).
std::string status(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}
pid_t processGroup(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return static_cast<pid_t>(pgrp);
}
bool ignores(pid_t pid, int signo) {
  return (std::stoull(status(pid, "SigIgn"), nullptr, 16) >> (signo - 1)) & 1;
}
std::string fdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// The fields of the authority file's one record; the cookie's raw bytes.
struct AuthRecord {
  bool ok = false;
  uint16_t family = 0;
  std::string address, number, name, cookie;
};
AuthRecord parseAuthority(const std::string& b) {
  AuthRecord r;
  size_t at = 0;
  auto u16 = [&](uint16_t& v) {
    if (at + 2 > b.size()) return false;
    v = static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
    at += 2;
    return true;
  };
  auto field = [&](std::string& out) {
    uint16_t n = 0;
    if (!u16(n) || at + n > b.size()) return false;
    out = b.substr(at, n);
    at += n;
    return true;
  };
  r.ok = u16(r.family) && field(r.address) && field(r.number) && field(r.name) && field(r.cookie) && at == b.size();
  return r;
}

// What a test leaves must go, whatever the test did: the display processes
// that run from node directories below `base` (the service that started
// them may be gone), and the bare socket nodes of the nodes' numbers.
class DisplayLeftovers {
 public:
  explicit DisplayLeftovers(std::string base) : base_(std::move(base)) {}
  ~DisplayLeftovers() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      auto exe = fs::read_symlink(e.path() / "exe", ec).string();
      auto cwd = fs::read_symlink(e.path() / "cwd", ec).string();
      if ((exe == "/usr/bin/Xvfb" || exe == "/usr/bin/x11vnc") && cwd.rfind(base_ + "/", 0) == 0) {
        found.push_back(pid);
      }
    }
    for (pid_t p : found) ::kill(p, SIGINT);
    Eventually([&] {
      for (pid_t p : found) {
        if (alive(p)) return false;
      }
      return true;
    }, 5s);
    for (pid_t p : found) ::kill(p, SIGKILL);
    for (const auto& e : fs::recursive_directory_iterator(base_, ec)) {
      if (e.path().filename() != "docker.json") continue;
      if (int64_t n = displayOf(e.path().parent_path().string())) display::RemoveBareSocket(kX, n);
    }
  }

 private:
  std::string base_;
};

// One service on its own base directory, with what it leaves cleaned up.
struct Scratch {
  TempDir base;
  DisplayLeftovers leftovers{base.path()};
  Cleanup cleanup;
};

TEST(KavrinDisplays, VncNodeCreatedStartedStoppedAndStartedAgain) {
  EnsureTestImage();
  Scratch s;
  KavrinProcess k({"-base", s.base.path()});
  EventReader events(k.socketPath());
  ASSERT_TRUE(ConsumerRegistered(k));
  VncNode n;
  s.cleanup.Add(n);
  const std::string dir = n.Dir(s.base.path());

  ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 200) << k.Stderr();
  ASSERT_EQ(events.Next(), EventLine(n.id, "create"));
  const int64_t number = displayOf(dir);
  ASSERT_GE(number, 200);
  EXPECT_EQ(ReadFile(dir + "/xauthority"), "empty");
  struct stat st {};
  ASSERT_EQ(::lstat(kX.Socket(number).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  const std::string mounts = Inspect(n.id, "{{range .Mounts}}{{.Source}}>{{.Destination}} {{end}}");
  EXPECT_THAT(mounts, HasSubstr(kX.Socket(number) + ">/tmp/.X11-unix/X0 "));
  EXPECT_THAT(mounts, HasSubstr(dir + "/xauthority>/tmp/.xauthority "));
  // Last of the node's mounts, socket first.
  EXPECT_THAT(k.Stderr(), HasSubstr("--mount type=bind,source=" + kX.Socket(number) +
                                    ",target=/tmp/.X11-unix/X0 --mount type=bind,source=" + dir +
                                    "/xauthority,target=/tmp/.xauthority --mount type=bind,source=" + dir +
                                    "/resolv.conf"));
  const std::string env = Inspect(n.id, "{{json .Config.Env}}");
  EXPECT_THAT(env, HasSubstr(R"("DISPLAY=:0")"));
  EXPECT_THAT(env, HasSubstr(R"("XAUTHORITY=/tmp/.xauthority")"));

  // Another node's number is another, stopped or not.
  VncNode m;
  s.cleanup.Add(m);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", m.Body()).status, 200) << k.Stderr();
  ASSERT_EQ(events.Next(), EventLine(m.id, "create"));
  EXPECT_NE(displayOf(m.Dir(s.base.path())), number);

  std::string firstCookie;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
    ASSERT_EQ(events.Next(), EventLine(n.id, "start"));
    EXPECT_EQ(displayOf(dir), number) << "every start uses the node's number";

    const pid_t xvfb = pidIn(dir + "/xvfb.pid");
    ASSERT_TRUE(alive(xvfb));
    ASSERT_TRUE(Eventually([&] { return alive(pidIn(dir + "/x11vnc.pid")); })) << k.Stderr();
    const pid_t vnc = pidIn(dir + "/x11vnc.pid");
    EXPECT_EQ(ReadFile(dir + "/xvfb.pid"), std::to_string(xvfb)) << "no line end";
    EXPECT_THAT(cmdline(xvfb), ElementsAre("/usr/bin/Xvfb", ":" + std::to_string(number), "-screen", "0",
                                           "1024x768x24", "-noreset", "-once", "-nolisten", "tcp", "-auth",
                                           "xauthority"));
    EXPECT_THAT(cmdline(vnc),
                ElementsAre("/usr/bin/x11vnc", "-display", ":" + std::to_string(number), "-auth", dir + "/xauthority",
                            "-nopw", "-unixsock", "vnc.sock", "-rfbport", "0", "-rfbportv6", "0", "-noxdamage",
                            "-xkb", "-no6", "-noipv4", "-noipv6", "-shared", "-forever", "-noncache"));
    for (pid_t p : {xvfb, vnc}) {
      EXPECT_EQ(processGroup(p), p) << "a process group of its own";
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p) + "/cwd"), dir);
      EXPECT_EQ(fdTarget(p, 0), "/dev/null");
      EXPECT_EQ(fdTarget(p, 1), "/dev/null");
      EXPECT_FALSE(ignores(p, SIGINT));
    }
    EXPECT_TRUE(ignores(xvfb, SIGUSR1)) << "so that it tells its parent when it is ready";
    EXPECT_FALSE(ignores(vnc, SIGUSR1));
    EXPECT_EQ(fdTarget(xvfb, 2), dir + "/xvfb.log");
    EXPECT_EQ(fdTarget(vnc, 2), dir + "/vnc.log");

    // The authority file: one record for the container's host name, any
    // display, with a cookie new at every start.
    auto auth = parseAuthority(ReadFile(dir + "/xauthority"));
    ASSERT_TRUE(auth.ok);
    EXPECT_EQ(auth.family, 0xFFFF);
    EXPECT_EQ(auth.address, Inspect(n.id, "{{.Config.Hostname}}"));
    EXPECT_EQ(auth.number, "");
    EXPECT_EQ(auth.name, "MIT-MAGIC-COOKIE-1");
    ASSERT_EQ(auth.cookie.size(), 16u);
    if (run == 0) firstCookie = auth.cookie;
    if (run == 1) {
      EXPECT_NE(auth.cookie, firstCookie);
    }

    // The viewer's side: only vnc.sock, with the node's screen.
    auto rfb = dt::RfbConnect(dir + "/vnc.sock");
    ASSERT_TRUE(Eventually([&] { return (rfb = dt::RfbConnect(dir + "/vnc.sock")).accepted; })) << ReadFile(dir + "/vnc.log");
    EXPECT_EQ(rfb.version, "RFB 003.008\n");
    EXPECT_EQ(rfb.width, 1024);
    EXPECT_EQ(rfb.height, 768);

    // X clients on the host and in the node need the cookie.
    auto host = dt::XConnect(kX.Socket(number), auth.cookie);
    EXPECT_EQ(host.status, 1) << host.reason;
    EXPECT_EQ(host.width, 1024);
    EXPECT_EQ(host.depth, 24);
    EXPECT_EQ(dt::XConnect(kX.Socket(number), "").status, 0);
    const std::string root = "/proc/" + Inspect(n.id, "{{.State.Pid}}") + "/root";
    const std::string inNode = ReadFile(root + "/tmp/.xauthority");
    EXPECT_EQ(inNode, ReadFile(dir + "/xauthority")) << "the node sees the file written at this start";
    auto inside = dt::XConnect(root + "/tmp/.X11-unix/X0", parseAuthority(inNode).cookie);
    EXPECT_TRUE(inside.connected) << "the node's display 0 is the X server, not the bare node";
    EXPECT_EQ(inside.status, 1) << inside.reason;
    EXPECT_EQ(inside.height, 768);
    EXPECT_EQ(dt::XConnect(root + "/tmp/.X11-unix/X0", std::string(16, 'x')).status, 0);

    // The stop's "die" ends the display; the reaper takes the pid files.
    ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
    ASSERT_EQ(events.Next(), EventLine(n.id, "stop"));
    EXPECT_TRUE(Eventually([&] { return !alive(xvfb) && !alive(vnc); })) << k.Stderr();
    EXPECT_TRUE(Eventually([&] { return !fs::exists(dir + "/xvfb.pid") && !fs::exists(dir + "/x11vnc.pid"); }));
    EXPECT_THAT(k.Stderr(), HasSubstr("events kill xvfb pid: " + std::to_string(xvfb)));
    EXPECT_THAT(k.Stderr(), HasSubstr("x11vnc server started id: " + n.id + " pid: " + std::to_string(vnc)));
  }

  // The stopped node keeps its number; a new node gets another.
  VncNode o;
  s.cleanup.Add(o);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", o.Body()).status, 200) << k.Stderr();
  EXPECT_NE(displayOf(o.Dir(s.base.path())), number);
  EXPECT_NE(displayOf(o.Dir(s.base.path())), displayOf(m.Dir(s.base.path())));
  // Deleted, it gives the number back.
  ASSERT_EQ(k.Do("DELETE", n.Path()).status, 204) << k.Stderr();
  VncNode p;
  s.cleanup.Add(p);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", p.Body()).status, 200) << k.Stderr();
  EXPECT_EQ(displayOf(p.Dir(s.base.path())), number);

  const std::string log = k.Stderr();
  EXPECT_THAT(log, HasSubstr("Xvfb ready gofunc id: " + n.id + " display: " + std::to_string(number)));
  EXPECT_THAT(log, HasSubstr("Xvfb ready id: " + n.id + " sig: \"user defined signal 1\""));
  EXPECT_THAT(log, HasSubstr("Xvfb ready done id: " + n.id));
  auto hex = [](const std::string& raw) {
    display::Cookie c;
    std::copy(raw.begin(), raw.end(), c.bytes.begin());
    return c.Hex();
  };
  EXPECT_THAT(log, Not(HasSubstr(hex(firstCookie)))) << "the cookie is never logged";
}

TEST(KavrinDisplays, ADepthTheServerRefusesStartsTheNodeWithoutDisplay) {
  EnsureTestImage();
  Scratch s;
  KavrinProcess k({"-base", s.base.path()});
  VncNode n;
  n.depth = 9;  // the API document allows it, Xvfb exits at once
  s.cleanup.Add(n);
  const std::string dir = n.Dir(s.base.path());
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 200) << k.Stderr();
  const int64_t number = displayOf(dir);

  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  EXPECT_EQ(Inspect(n.id, "{{.State.Running}}"), "true");
  EXPECT_TRUE(Eventually([&] { return k.Stderr().find("ended before it was ready") != std::string::npos; }))
      << k.Stderr();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir + "/xvfb.pid"); })) << "no pid file is left";
  EXPECT_FALSE(fs::exists(dir + "/x11vnc.pid"));
  EXPECT_THAT(k.Stderr(), Not(HasSubstr("x11vnc server started")));
  // The container started after the server's end, on a socket node made again.
  struct stat st {};
  EXPECT_EQ(::lstat(kX.Socket(number).c_str(), &st), 0);

  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  EXPECT_TRUE(Eventually([&] { return k.Stderr().find("event container died") != std::string::npos; }));
  EXPECT_THAT(k.Stderr(), Not(HasSubstr("events kill xvfb"))) << "no stale pid to signal";
}

TEST(KavrinDisplays, AStartTheEngineRefusesEndsItsDisplay) {
  EnsureTestImage();
  Scratch s;
  KavrinProcess k({"-base", s.base.path()});
  TempDir shared;  // a bind mount source that is gone by the start
  VncNode n;
  n.dockerExtra = R"(,"mounts":["type=bind,source=)" + shared.path() + R"(/data,target=/data"])";
  s.cleanup.Add(n);
  const std::string dir = n.Dir(s.base.path());
  fs::create_directories(shared.path() + "/data");
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 200) << k.Stderr();
  fs::remove_all(shared.path() + "/data");

  auto refused = k.Do("PUT", n.Path("/start"));
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("\"code\":30"));
  // No "die" comes for it; the start ended its servers itself.
  EXPECT_TRUE(Eventually([&] { return k.Stderr().find("killProc called") != std::string::npos; })) << k.Stderr();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir + "/xvfb.pid"); })) << k.Stderr();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir + "/x11vnc.pid"); })) << k.Stderr();

  // The next start finds the display free and works.
  fs::create_directories(shared.path() + "/data");
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  dt::RfbInit rfb;
  EXPECT_TRUE(Eventually([&] { return (rfb = dt::RfbConnect(dir + "/vnc.sock")).accepted; })) << k.Stderr();
  EXPECT_EQ(rfb.width, 1024);
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir + "/xvfb.pid"); }));
}

TEST(KavrinDisplays, ARestartWithSyncAdoptsRunningServersOnly) {
  EnsureTestImage();
  Scratch s;
  VncNode up, idle;
  s.cleanup.Add(up);
  s.cleanup.Add(idle);
  const std::string upDir = up.Dir(s.base.path()), idleDir = idle.Dir(s.base.path());
  pid_t xvfb = 0, vnc = 0;
  int64_t idleNumber = 0;
  {
    KavrinProcess a({"-base", s.base.path()});
    ASSERT_EQ(a.Do("POST", "/api/v0/containers", up.Body()).status, 200) << a.Stderr();
    ASSERT_EQ(a.Do("POST", "/api/v0/containers", idle.Body()).status, 200) << a.Stderr();
    idleNumber = displayOf(idleDir);
    ASSERT_EQ(a.Do("PUT", up.Path("/start")).status, 200) << a.Stderr();
    ASSERT_TRUE(Eventually([&] { return alive(pidIn(upDir + "/x11vnc.pid")); })) << a.Stderr();
    xvfb = pidIn(upDir + "/xvfb.pid");
    vnc = pidIn(upDir + "/x11vnc.pid");
    EXPECT_EQ(a.Stop(), 0);
  }
  ASSERT_TRUE(alive(xvfb) && alive(vnc)) << "the display outlives the service";

  // Pid files that name no server of the node: a process that has ended
  // and one that is something else now.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  WriteFile(idleDir + "/xvfb.pid", std::to_string(gone));
  WriteFile(idleDir + "/x11vnc.pid", std::to_string(::getpid()));

  KavrinProcess b({"-base", s.base.path(), "-sync"});
  const std::string log = b.Stderr();
  EXPECT_THAT(log, HasSubstr("xvfb running pid: " + std::to_string(xvfb)));
  EXPECT_THAT(log, HasSubstr("vnc running pid: " + std::to_string(vnc)));
  EXPECT_THAT(log, Not(HasSubstr("running pid: " + std::to_string(gone))));
  EXPECT_THAT(log, Not(HasSubstr("running pid: " + std::to_string(::getpid()))));
  EXPECT_FALSE(fs::exists(idleDir + "/xvfb.pid"));
  EXPECT_FALSE(fs::exists(idleDir + "/x11vnc.pid"));
  EXPECT_TRUE(alive(::getpid()));

  // The numbers came back with their nodes, the idle one's too although
  // no server keeps it.
  VncNode fresh;
  s.cleanup.Add(fresh);
  ASSERT_EQ(b.Do("POST", "/api/v0/containers", fresh.Body()).status, 200) << b.Stderr();
  EXPECT_NE(displayOf(fresh.Dir(s.base.path())), idleNumber);
  EXPECT_NE(displayOf(fresh.Dir(s.base.path())), displayOf(upDir));

  // The adopted display ends with its container, through the new service.
  ASSERT_EQ(b.Do("PUT", up.Path("/stop")).status, 200);
  EXPECT_TRUE(Eventually([&] { return !alive(xvfb) && !alive(vnc); })) << b.Stderr();
  EXPECT_THAT(b.Stderr(), HasSubstr("events kill xvfb pid: " + std::to_string(xvfb)));
}

TEST(KavrinDisplays, AStartEndsTheServersAStopWhileTheServiceWasAwayLeft) {
  EnsureTestImage();
  Scratch s;
  VncNode n;
  s.cleanup.Add(n);
  const std::string dir = n.Dir(s.base.path());
  pid_t xvfb = 0, vnc = 0;
  {
    KavrinProcess a({"-base", s.base.path()});
    ASSERT_EQ(a.Do("POST", "/api/v0/containers", n.Body()).status, 200) << a.Stderr();
    ASSERT_EQ(a.Do("PUT", n.Path("/start")).status, 200) << a.Stderr();
    ASSERT_TRUE(Eventually([&] { return alive(pidIn(dir + "/x11vnc.pid")); })) << a.Stderr();
    xvfb = pidIn(dir + "/xvfb.pid");
    vnc = pidIn(dir + "/x11vnc.pid");
    EXPECT_EQ(a.Stop(), 0);
  }
  ASSERT_EQ(Docker({"stop", "-t", "1", n.id}).code, 0);
  ASSERT_TRUE(alive(xvfb)) << "nobody saw the die";

  KavrinProcess b({"-base", s.base.path(), "-sync"});
  ASSERT_EQ(b.Do("PUT", n.Path("/start")).status, 200) << b.Stderr();
  EXPECT_THAT(b.Stderr(), HasSubstr("end previous display server id: " + n.id + " pid: " + std::to_string(xvfb)));
  EXPECT_TRUE(Eventually([&] { return !alive(xvfb) && !alive(vnc); }));
  const pid_t fresh = pidIn(dir + "/xvfb.pid");
  EXPECT_TRUE(alive(fresh));
  EXPECT_NE(fresh, xvfb);
  dt::RfbInit rfb;
  EXPECT_TRUE(Eventually([&] { return (rfb = dt::RfbConnect(dir + "/vnc.sock")).accepted; })) << b.Stderr();
  EXPECT_EQ(rfb.height, 768);
  auto auth = parseAuthority(ReadFile(dir + "/xauthority"));
  EXPECT_EQ(dt::XConnect(kX.Socket(displayOf(dir)), auth.cookie).status, 1) << "the new server has the new cookie";
  ASSERT_EQ(b.Do("PUT", n.Path("/stop")).status, 200);
  EXPECT_TRUE(Eventually([&] { return !alive(fresh); }));
}

// The engine's event stream is the test's (a proxy writes it; all else is
// the real engine): the "die" of the node's first run is read only after
// the node has been stopped and started again, as when the listener lags
// behind the engine. The new run goes on whole: running, its console line
// open, its X server and VNC server alive. The new run's own "die" still
// ends it.
TEST(KavrinDisplays, ALateDieOfAnEarlierRunLeavesTheNewRunWhole) {
  EnsureTestImage();
  Scratch s;
  TempDir proxyDir("kvpx");
  HoldingProxy proxy(proxyDir.path() + "/engine.sock", "/var/run/docker.sock", "");
  proxy.ScriptStreams("/events");
  KavrinProcess k({"-base", s.base.path(), "-level", "debug"}, nullptr, {}, {"DOCKER_HOST=" + proxy.Host()});
  EventReader events(k.socketPath());
  ASSERT_TRUE(ConsumerRegistered(k));
  ASSERT_TRUE(Eventually([&] { return proxy.Streams() == 1; })) << k.Stderr();
  VncNode n;
  s.cleanup.Add(n);
  const std::string dir = n.Dir(s.base.path());
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 200) << k.Stderr();
  ASSERT_EQ(events.Next(), EventLine(n.id, "create"));
  const std::string cid = Inspect(n.id, "{{.Id}}");
  ASSERT_FALSE(cid.empty());

  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  ASSERT_EQ(events.Next(), EventLine(n.id, "start"));
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200) << k.Stderr();
  const int64_t died = UnixNanosOf(Inspect(n.id, "{{.State.FinishedAt}}"));
  ASSERT_GT(died, 0);
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  ASSERT_EQ(events.Next(), EventLine(n.id, "start"));
  ASSERT_TRUE(Eventually([&] { return alive(pidIn(dir + "/x11vnc.pid")); })) << k.Stderr();
  const pid_t xvfb = pidIn(dir + "/xvfb.pid"), vnc = pidIn(dir + "/x11vnc.pid");
  ASSERT_TRUE(alive(xvfb));

  // The first run's end, as the engine reported it then.
  ASSERT_EQ(proxy.Stream(EngineEvent("kill", cid, died - 1000) + EngineEvent("die", cid, died) +
                         EngineEvent("stop", cid, died + 1000)),
            1u);
  EXPECT_TRUE(Eventually([&] { return k.Stderr().find("die of an earlier run, ignored") != std::string::npos; }))
      << k.Stderr();
  EXPECT_FALSE(events.Next(1500ms)) << "no \"stop\" for the earlier run";
  EXPECT_THAT(k.Get(n.Path()).body, HasSubstr("\"running\":true"));
  int con = ConnectUnix(dir + "/con.sock");
  EXPECT_GE(con, 0) << "the console line was closed";
  if (con >= 0) ::close(con);
  EXPECT_TRUE(alive(xvfb));
  EXPECT_TRUE(alive(vnc));
  EXPECT_EQ(pidIn(dir + "/xvfb.pid"), xvfb);
  EXPECT_EQ(pidIn(dir + "/x11vnc.pid"), vnc);
  EXPECT_TRUE(dt::RfbConnect(dir + "/vnc.sock").accepted) << ReadFile(dir + "/vnc.log");
  EXPECT_THAT(k.Stderr(), Not(HasSubstr("event container died")));
  EXPECT_THAT(k.Stderr(), Not(HasSubstr("events kill xvfb")));

  // The new run's own end.
  ASSERT_EQ(Docker({"stop", "-t", "1", n.id}).code, 0);
  const int64_t ended = UnixNanosOf(Inspect(n.id, "{{.State.FinishedAt}}"));
  ASSERT_GT(ended, died);
  ASSERT_EQ(proxy.Stream(EngineEvent("die", cid, ended)), 1u);
  EXPECT_EQ(events.Next(), EventLine(n.id, "stop")) << k.Stderr();
  EXPECT_THAT(k.Stderr(), HasSubstr("events kill xvfb pid: " + std::to_string(xvfb)));
  EXPECT_TRUE(Eventually([&] { return !alive(xvfb) && !alive(vnc); })) << k.Stderr();
  EXPECT_EQ(ConnectUnix(dir + "/con.sock"), -1) << "its lines closed";
  EXPECT_THAT(k.Get(n.Path()).body, Not(HasSubstr("\"running\":true")));
}

TEST(KavrinDisplays, NodesStartingAtOnceEachGetTheirOwnDisplay) {
  EnsureTestImage();
  Scratch s;
  KavrinProcess k({"-base", s.base.path()});
  std::vector<VncNode> nodes(3);
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].width = 800 + 100 * static_cast<int64_t>(i);
    s.cleanup.Add(nodes[i]);
    ASSERT_EQ(k.Do("POST", "/api/v0/containers", nodes[i].Body()).status, 200) << k.Stderr();
  }
  // Their X servers signal at about the same time; signals of one kind
  // merge while pending, and each display must still count as ready.
  std::vector<std::thread> starts;
  std::vector<int> status(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    starts.emplace_back([&, i] { status[i] = k.Do("PUT", nodes[i].Path("/start")).status; });
  }
  for (auto& t : starts) t.join();
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].id);
    EXPECT_EQ(status[i], 200);
    const std::string dir = nodes[i].Dir(s.base.path());
    dt::RfbInit rfb;
    EXPECT_TRUE(Eventually([&] { return (rfb = dt::RfbConnect(dir + "/vnc.sock")).accepted; }))
        << k.Stderr() << "xvfb.log:\n" << ReadFile(dir + "/xvfb.log");
    EXPECT_EQ(rfb.width, nodes[i].width) << "its own display, not another's";
  }
  EXPECT_THAT(k.Stderr(), Not(HasSubstr("ERROR")));
  for (const auto& n : nodes) ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  for (const auto& n : nodes) {
    EXPECT_TRUE(Eventually([&] { return !fs::exists(n.Dir(s.base.path()) + "/xvfb.pid"); })) << k.Stderr();
  }
}

}  // namespace
}  // namespace kavrin::testing
