// A listening UNIX socket (stream or seqpacket) bound to a path.
//
// Before binding, the caller's stale-path rule deals with whatever is left at
// the path (a socket of an earlier run, or anything else). Two rules are
// given here: UnlinkStale (remove the entry, disregarding a failure: bind then
// reports what is in the way) and RemoveStale (remove whatever is there, a
// directory with its contents included, a symbolic link itself and never its
// target; a failure is returned and nothing is bound).
//
// Accept blocks in poll() on the listening socket, an eventfd that Close()
// makes readable, and the wake descriptor of the caller's context, so it ends
// when the context is cancelled (the context's error) or once Close() was
// called (an error of kind Closed, "use of closed network connection"). The
// listening descriptor is closed only when the listener is destroyed, never
// while another thread may be blocked on it. Failures that say nothing about
// the listener are retried inside Accept: an interrupted call, a connection
// the peer aborted, a protocol error; when descriptors or kernel memory run
// out (EMFILE, ENFILE, ENOBUFS, ENOMEM) it waits 100 ms (woken early by Close
// or the context) and tries again. Any other failure is returned.
//
// Removal of the socket file: right after bind the listener records the
// device and inode of its file (lstat) and starts listening; Close() removes
// the path only while it still names that same file, so a listener never
// removes a file that a later listener (or anyone else) has put at its path
// meanwhile. Apart from the stale-path rules, nothing else in this library
// removes it; with UnlinkUnlessServed, a second listener at a served path
// fails instead of taking the path over.
//
// A cap on concurrent connections: before calling accept4, Accept waits until
// fewer than the cap of its accepted connections are open (woken by a
// connection's end, Close or the context), so that past the cap new
// connections wait in the kernel's listen queue. Each accepted FdConn gives
// its slot back when it is destroyed, which may be after the listener is gone.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/net/conn.hpp"

namespace common::net {

// Connections a listener keeps open at once unless told otherwise: each one
// costs its server a thread or two.
inline constexpr size_t kMaxConnections = 1024;

// Deals with what is at `path` before a listener binds it; an error stops the listen.
using StalePathRule = std::function<Error(const std::string& path)>;

// If anything exists at `path`, unlinks it; a failed unlink is disregarded.
Error UnlinkStale(const std::string& path);

// If anything exists at `path` (lstat), removes it: a directory with its
// contents, a symbolic link itself. A failure is returned ("remove <path>: ...").
Error RemoveStale(const std::string& path);

// As UnlinkStale, except for a socket that a listener still serves (a
// connection to it is accepted or waits in its queue): that one is another
// running program's, and is left alone with the error "listen unix <path>:
// bind: Address already in use". Only a socket nobody listens on is stale.
Error UnlinkUnlessServed(const std::string& path);

class UnixListener {
 public:
  // Applies `stale` to `path`, then binds a socket of `type` (SOCK_STREAM or
  // SOCK_SEQPACKET) there and listens. The file gets the permissions the
  // process's file-creation mask leaves. Errors: the rule's, or
  // "listen unix <path>: socket|bind|eventfd: ...".
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path,
                                                      const StalePathRule& stale,
                                                      int type = SOCK_STREAM,
                                                      size_t maxConns = kMaxConnections);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // The next connection (blocking descriptor, close-on-exec).
  Result<std::unique_ptr<FdConn>> Accept(Context& ctx);
  // Wakes every Accept and removes the socket file if it is still this
  // listener's. Idempotent; safe from any thread.
  void Close();

  const std::string& path() const { return path_; }
  // Accepted connections still open.
  size_t OpenConnections() const;
  int type() const { return type_; }

 private:
  UnixListener() = default;
  // Waits up to `ms` (-1: no limit) for a connection, Close or the context:
  // 1 when a connection may be waiting, 0 when the time passed, an error otherwise.
  Result<int> wait(Context& ctx, int ms);

  struct Slots;
  // Waits until fewer than the cap of connections are open.
  Error waitSlot(Context& ctx);

  std::shared_ptr<Slots> slots_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd: readable once closed
  int type_ = SOCK_STREAM;
  std::atomic<bool> closed_{false};
  std::string path_;
  dev_t dev_ = 0;  // the bound file, for Close's check
  ino_t ino_ = 0;
};

}  // namespace common::net
