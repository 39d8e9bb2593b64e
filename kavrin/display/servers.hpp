// The two display processes of a VNC node: the X virtual framebuffer Xvfb
// and the VNC server x11vnc that exports its screen on "vnc.sock" in the
// node directory, and nowhere else (no TCP, no UDP).
//
// Both run with the node directory as working directory, standard input and
// output on the null device, standard error into their log file ("xvfb.log",
// "vnc.log", truncated at each start), each in a new process group of its
// own and with an empty signal mask, so that a SIGINT ends them. Xvfb starts
// with SIGUSR1 ignored, which tells it to send SIGUSR1 to its parent once it
// accepts connections (see readiness.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace kavrin::display {

// The programs; tests replace them with stand-ins.
struct Programs {
  std::string xvfb = "/usr/bin/Xvfb";
  std::string x11vnc = "/usr/bin/x11vnc";
};

inline constexpr const char* kXvfbName = "xvfb";      // "xvfb.pid"
inline constexpr const char* kX11vncName = "x11vnc";  // "x11vnc.pid"
inline constexpr const char* kXvfbLog = "xvfb.log";
inline constexpr const char* kX11vncLog = "vnc.log";
inline constexpr const char* kVncSocket = "vnc.sock";

// The screen of a node's display.
struct Geometry {
  int64_t width = 0;
  int64_t height = 0;
  int64_t depth = 0;
};

// Xvfb's arguments after its name:
//   :<n> -screen 0 <w>x<h>x<d> -noreset -once -nolisten tcp -auth xauthority
// (the authority file relative to the working directory).
std::vector<std::string> XvfbArgs(int64_t display, const Geometry& screen);
// x11vnc's arguments after its name:
//   -display :<n> -auth <nodeDir>/xauthority -nopw -unixsock vnc.sock
//   -rfbport 0 -rfbportv6 0 -noxdamage -xkb -no6 -noipv4 -noipv6
//   -shared -forever -noncache
std::vector<std::string> X11vncArgs(int64_t display, const std::string& nodeDir);

// Opens "<nodeDir>/<logName>" for reading and writing, created (0666 before
// the umask) or truncated.
common::Result<std::FILE*> OpenServerLog(const std::string& nodeDir, const std::string& logName);

// Starts `program` with `args` as described above, standard error into the
// open `log`. Xvfb gets `ignoreUsr1`. Nothing waits for the process: its
// owner's reaper collects it.
common::Result<pid_t> SpawnServer(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& nodeDir, std::FILE* log, bool ignoreUsr1);

}  // namespace kavrin::display
