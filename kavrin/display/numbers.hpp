// Display numbers of VNC nodes and the host side of their X displays.
//
// Every VNC node owns one X display number from 200 up for as long as it is
// registered. Its X server listens on "/tmp/.X11-unix/X<n>" and keeps the
// lock file "/tmp/.X<n>-lock" while it runs; the node's container sees that
// socket, bind-mounted, as its display 0. Between two runs of the server the
// socket path holds a bare socket-type node (no listener) so that the bind
// mount has a source when the container is created or started.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace kavrin::display {

inline constexpr int64_t kFirstDisplay = 200;
// Far beyond any lab; it only keeps a broken socket directory (every lookup
// failing) from turning the search into an endless loop.
inline constexpr int64_t kLastDisplay = 65535;

// Where X servers keep their sockets and lock files. Xvfb knows only the
// defaults; the allocation's own tests point them at a directory of theirs.
struct XPaths {
  std::string socketDir = "/tmp/.X11-unix";
  std::string lockDir = "/tmp";

  std::string Socket(int64_t display) const;  // "<socketDir>/X<n>"
  std::string Lock(int64_t display) const;    // "<lockDir>/.X<n>-lock"
};

// The display numbers in use. Not synchronised: its owner's lock guards it.
class DisplayNumbers {
 public:
  explicit DisplayNumbers(XPaths paths = {}) : paths_(std::move(paths)) {}

  // Allocates the first number from 200 up that is not allocated, whose
  // socket path does not exist (a lookup that fails otherwise than with "no
  // such file" skips the number too: something is there) and whose lock
  // file is missing or stale: it names a process that does not exist, as an
  // X server killed by SIGKILL leaves it. A lock file whose process exists,
  // whatever that process is now, or that names none, skips the number.
  common::Result<int64_t> Next();
  // Enters a number another way came by (a node read back from its record).
  void Add(int64_t display);
  void Release(int64_t display);
  bool Contains(int64_t display) const { return used_.count(display) != 0; }
  size_t Size() const { return used_.size(); }

  const XPaths& paths() const { return paths_; }

 private:
  XPaths paths_;
  std::set<int64_t> used_;
};

// Makes the socket directory when missing (with its parents, 0755) and a
// socket-type node without listener at the display's socket path, 0600.
// An existing path fails with "file exists".
common::Error CreateDisplaySocket(const XPaths& paths, int64_t display);

// Removes the display's socket path when it is a socket node on which no
// server listens (what a node leaves behind between two runs), so that its
// number can serve another node once its own has gone. True when removed.
bool RemoveBareSocket(const XPaths& paths, int64_t display);

// Whether a server accepts connections on the display's socket.
bool SocketAccepts(const XPaths& paths, int64_t display);

// What a VNC node's container is given: its display's socket as display 0
// and the authority file, both bind-mounted, and the two variables that
// point X clients at them.
inline constexpr const char* kContainerSocket = "/tmp/.X11-unix/X0";
inline constexpr const char* kContainerAuthority = "/tmp/.xauthority";
inline constexpr const char* kDisplayVariable = "DISPLAY=:0";
inline constexpr const char* kAuthorityVariable = "XAUTHORITY=/tmp/.xauthority";

// The two mount entries (socket first, authority file second) of a
// node whose directory is `nodeDir`.
std::vector<std::string> DisplayMounts(const XPaths& paths, int64_t display, const std::string& nodeDir);

}  // namespace kavrin::display
