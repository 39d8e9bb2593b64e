// For tests of displays: peers written on plain sockets without X or VNC
// libraries (the connection set-up of the X protocol, with or without an
// MIT-MAGIC-COOKIE-1, and the RFB hand-shake of a VNC viewer up to the
// server's ServerInit), and a process standing in for a node's X server
// with the reaper's part in its end.
#pragma once

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/proc/spawn.hpp"
#include "common/testing/read_testing.hpp"
#include "kavrin/display/manager.hpp"

namespace kavrin::display::testing {

namespace detail {

inline int connectUnix(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Exactly `n` bytes within `limit`, or none.
using common::testing::ReadExactly;

inline bool sendAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

inline uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
inline uint16_t be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
inline uint32_t be32(const std::string& s, size_t at) { return (uint32_t{be16(s, at)} << 16) | be16(s, at + 2); }

inline std::string pad4(std::string s) {
  s.append((4 - s.size() % 4) % 4, '\0');
  return s;
}

}  // namespace detail

// Whether `pid` runs: a zombie waiting for whoever adopted it to collect it
// has ended (the display processes a test orphans are collected by init,
// in its own time).
inline bool Running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A process standing in for a node's X server: a sleep of its own, with
// the signals `ignore` ignored; -1 when it could not be started.
inline pid_t SpawnSleeper(std::vector<int> ignore = {}) {
  common::proc::SpawnOptions o;
  o.path = "/bin/sleep";
  o.args = {"sleep", "300"};
  o.ignore_signals = std::move(ignore);
  auto pid = common::proc::Spawn(o);
  EXPECT_TRUE(pid.ok());
  return pid.ok() ? *pid : -1;
}

// A sleeper of this process's that has the process id `pid`, as a number
// is given again once the ids wrap (clone3 with set_tid); -1 when the
// kernel would not make it (the id is taken, or this process may not
// choose ids). The sleeper starts with no signal blocked.
inline pid_t SpawnSleeperAs(pid_t pid) {
  static char sleep[] = "sleep", forever[] = "300";
  static char* const argv[] = {sleep, forever, nullptr};
  clone_args args{};
  args.exit_signal = SIGCHLD;
  pid_t want = pid;
  args.set_tid = reinterpret_cast<uint64_t>(&want);
  args.set_tid_size = 1;
  const long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) {
    // The copy of a process with threads: nothing but what is safe there.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv("/bin/sleep", argv);
    ::_exit(127);
  }
  return r > 0 ? static_cast<pid_t>(r) : -1;
}

// Collects `pid` as the service's reaper would, clearing the X server's
// slot of the node that `slots` belongs to; gives the signal that ended it
// (0 when it exited).
inline std::future<int> ReapLater(pid_t pid, std::shared_ptr<Slots> slots) {
  return std::async(std::launch::async, [pid, slots] {
    int status = 0;
    ::waitpid(pid, &status, 0);
    slots->setPid(Slots::kSlotXvfb, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  });
}

// What an X server answered to a connection set-up.
struct XSetup {
  bool connected = false;  // the socket accepted the connection
  int status = -1;         // 0 failed, 1 success, 2 authenticate; -1 no answer
  std::string reason;      // of a refusal
  int width = 0, height = 0, depth = 0;  // of the first screen, on success
};

// Opens the X connection at `socketPath` presenting `cookie` (16 raw bytes;
// empty: no authorisation) and reads the server's answer.
inline XSetup XConnect(const std::string& socketPath, const std::string& cookie,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  using namespace detail;
  XSetup r;
  int fd = connectUnix(socketPath);
  if (fd < 0) return r;
  r.connected = true;
  std::string name = cookie.empty() ? "" : "MIT-MAGIC-COOKIE-1";
  // Little-endian set-up request: 'l', pad, protocol 11.0, the lengths of
  // the authorisation name and data, pad, then both padded to 4.
  std::string req{'l', '\0', 11, 0, 0, 0};
  req += {static_cast<char>(name.size()), 0, static_cast<char>(cookie.size()), 0, 0, 0};
  req += pad4(name) + pad4(cookie);
  if (!sendAll(fd, req)) {
    ::close(fd);
    return r;
  }
  auto head = ReadExactly(fd, 8, limit);
  if (!head) {
    ::close(fd);
    return r;
  }
  r.status = static_cast<uint8_t>((*head)[0]);
  auto body = ReadExactly(fd, size_t{le16(*head, 6)} * 4, limit);
  ::close(fd);
  if (!body) return r;
  if (r.status != 1) {
    r.reason = body->substr(0, static_cast<uint8_t>((*head)[1]));
    return r;
  }
  // Fixed part of 32 bytes, the vendor text, the pixmap formats (8 bytes
  // each), then the first screen.
  const std::string& b = *body;
  size_t vendor = le16(b, 16);
  size_t formats = static_cast<uint8_t>(b[21]);
  size_t screen = 32 + ((vendor + 3) / 4) * 4 + formats * 8;
  if (b.size() < screen + 40) return r;
  r.width = le16(b, screen + 20);
  r.height = le16(b, screen + 22);
  r.depth = static_cast<uint8_t>(b[screen + 38]);
  return r;
}

// What a VNC server told a viewer that asked for no security.
struct RfbInit {
  std::string version;    // the server's greeting, "RFB 003.008\n"
  bool accepted = false;  // security None was offered and passed
  int width = 0, height = 0;
  std::string name;
};

inline RfbInit RfbConnect(const std::string& socketPath,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  using namespace detail;
  RfbInit r;
  int fd = connectUnix(socketPath);
  if (fd < 0) return r;
  auto done = [&] {
    ::close(fd);
    return r;
  };
  auto version = ReadExactly(fd, 12, limit);
  if (!version) return done();
  r.version = *version;
  if (!sendAll(fd, "RFB 003.008\n")) return done();
  auto count = ReadExactly(fd, 1, limit);
  if (!count || (*count)[0] == 0) return done();
  auto types = ReadExactly(fd, static_cast<uint8_t>((*count)[0]), limit);
  if (!types || types->find('\x01') == std::string::npos) return done();
  if (!sendAll(fd, std::string(1, '\x01'))) return done();
  auto result = ReadExactly(fd, 4, limit);
  if (!result || be32(*result, 0) != 0) return done();
  r.accepted = true;
  if (!sendAll(fd, std::string(1, '\x01'))) return done();  // ClientInit: shared
  auto init = ReadExactly(fd, 24, limit);
  if (!init) return done();
  r.width = be16(*init, 0);
  r.height = be16(*init, 2);
  auto name = ReadExactly(fd, be32(*init, 20), limit);
  if (name) r.name = *name;
  return done();
}

}  // namespace kavrin::display::testing
