// The console and auxiliary lines of nodes: "con.sock" and, for a node with
// a shell, "aux.sock" in the node directory, UNIX stream sockets bridged
// byte for byte to the container's main process (console) or to a new exec
// of the node's shell per client (auxiliary line). The first connection of
// either line after a container start also runs the node's day-0 command.
//
// Tasks (all in the service's task group): one accepting task per open line,
// which also runs the client-to-container direction of its current client;
// one container-to-client task per connection; one task per day-0 run.
// A line serves one client at a time; the next waits in the listen queue.
//
// Locks: the node's listener slots are guarded by the node's lock, which is
// held only to store or take a listener, never while one is opened, closed
// or served. Closing a listener never waits for its accepting task.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "common/core/error.hpp"
#include "common/log/log.hpp"
#include "common/net/listener.hpp"
#include "kavrin/lines/line_env.hpp"
#include "kavrin/lines/openers.hpp"

namespace kavrin::lines {

// A listening line socket. Its Close wakes the accepting task (which ends
// once its current client, if any, has been served) and removes the socket
// file while the path still holds the socket it bound; it never waits.
using LineListener = common::net::UnixListener;

// Opens the line socket at `path` for `cfg` and starts its accepting task,
// which hands each client to `hjr`'s container side. A file, directory or
// link left at the path is removed first.
common::Result<std::shared_ptr<LineListener>> lineLoop(LineEnvPtr env, std::shared_ptr<const LineNode> cfg,
                                                       const std::string& path, hjrFunc hjr,
                                                       const common::log::Logger& log);

// Removes whatever is at `path`: a directory with its contents, a symbolic
// link itself (never what it points to). Nothing there is no failure.
common::Error removeSocketIfExists(const std::string& path);

// The lines of the service's nodes.
class Lines {
 public:
  explicit Lines(LineEnvPtr env) : env_(std::move(env)) {}

  // Where a node keeps its two listeners, and the node's lock that guards them.
  struct Slots {
    std::shared_mutex& mu;
    std::shared_ptr<LineListener>& aux;
    std::shared_ptr<LineListener>& console;
  };

  // Opens the lines of a running node: "aux.sock" first (only with a
  // shell), then "con.sock". A line that cannot be opened is logged (ERROR
  // "aux" / "console") and absent; the other one opens all the same. A
  // listener the node still holds is closed when the new one is stored.
  void startLines(const LineNode& node, const Slots& slots) const;

  // Closes the node's listeners, auxiliary first; their socket files go with
  // them. Clients being served are left to end by themselves.
  void closeLineListeners(const std::string& id, const Slots& slots) const;

  const LineEnvPtr& env() const { return env_; }

 private:
  // Stores `next` in `slot` and closes what was there.
  void replace(const Slots& slots, std::shared_ptr<LineListener>& slot,
               std::shared_ptr<LineListener> next, const char* closing,
               const common::log::Logger& log) const;

  LineEnvPtr env_;
};

}  // namespace kavrin::lines
