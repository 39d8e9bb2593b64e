// Socket discovery: every radio side listens on "<discovery dir>/<lab
// id>/<node id>.sock". The directory and each lab directory are watched
// (inotify, not recursive), and every socket found at start or as it
// appears is dialled once and handed to a session (Sessions::handleClient).
// A socket removed forgets its node's wireless state, MAC address and
// interfaces (the session itself stays until its connection ends).
//
// A socket path is claimed from the moment it is dialled until its dial
// fails, its last session ends, or the watcher reports it removed; a
// claimed path is never dialled a second time.
//
// Threads: the scan at start ("scan") and the watcher loop ("fswatch") only
// find sockets; what is done with a path (the dial, the 300 ms pause after
// a creation event, the removal) runs in `socketWork_`: one queue per path,
// worked by eight tasks ("dial N"), so that sockets made together are
// dialled together while the events of one path keep their order. A dialled
// socket's session runs as a task of its own ("session <node id>"). All are
// counted in the server's task group and end with its context.
//
// Locks: `claimsMu_` guards `discoveredSockets_` and `queuedRemovals_`
// alone (a leaf). `watcherMu_`
// guards the reference to the watcher against Close; it is held while the
// watcher's own lock is taken (adding a directory, closing it), and nothing
// else. The path queues have their own lock, never held while an action
// runs. The registry is asked with no lock of the discovery held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/core/task_group.hpp"
#include "zephrin/server/fs_watcher.hpp"
#include "zephrin/server/path_queues.hpp"
#include "zephrin/server/registry.hpp"
#include "zephrin/server/session.hpp"

namespace zephrin::server {

// Whether `path` ends with ".sock" (and has at least 5 characters) and names
// a socket, following symbolic links.
bool isSocketFile(const std::string& path);

// The lab id and the node id of a socket path under the discovery
// directory: ".../<lab>/<node>.sock", or lab "default" for a socket directly
// in the directory.
struct SocketIds {
  std::string labid;
  std::string nodeID;
};
SocketIds deriveSocketIds(const std::string& discoveryDir, const std::string& path);

class Discovery {
 public:
  // `ctx` is the server's; every reference must outlive the discovery.
  Discovery(std::string discoveryDir, common::ContextPtr ctx, common::TaskGroup& tasks, Registry& registry,
            Sessions& sessions);
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The set-up: creates and watches the discovery directory, starts the
  // path queues, the scan and the watcher loop. Its failures are the
  // program's: "failed to create discovery directory ...", "failed to
  // create filesystem watcher: ...", "failed to watch directory ...",
  // "failed to start socket discovery: ...".
  common::Error Start();
  // The stop, in two steps: from Stopping on the watcher loop takes no
  // further event; CloseWatcher ends the loop and later watches.
  void Stopping() { running_ = false; }
  void CloseWatcher();

  void scanExistingSockets();
  void monitorFilesystem();
  void connectToSocket(const std::string& path);
  void handleSocketRemoval(const std::string& path);
  // Queues the dial of `path` without a pause, behind what its queue holds.
  void dialSoon(const std::string& path);
  // Unclaims `path`: no session uses it any more.
  void forgetSocket(const std::string& path);

 private:
  // Adds a directory to the watcher; "watcher closed" once Stop closed it.
  common::Error watchDirectory(const std::string& dir);
  // Claims `path`; false when it is claimed already.
  bool claimSocket(const std::string& path);
  // Whether a removal of `path` waits in its queue. A dial queued before it
  // is then left out: the socket it was queued for is gone, and what it would
  // reach is a socket made at the path since, whose own creation dials it
  // after the removal (instead of a second session on it once the removal
  // has unclaimed the path).
  bool removalQueued(const std::string& path);

  const std::string discoveryDir_;
  const common::ContextPtr ctx_;
  common::TaskGroup& tasks_;
  Registry& registry_;
  Sessions& sessions_;

  // True from the moment the directory is watched until Stop begins; the
  // watcher loop runs while it is.
  std::atomic<bool> running_{false};
  std::mutex watcherMu_;                // guards `watcher_` against Stop closing it
  std::shared_ptr<FsWatcher> watcher_;  // made by Start; guarded by watcherMu_
  std::mutex claimsMu_;
  std::set<std::string> discoveredSockets_;  // the claimed paths; guarded by claimsMu_
  // Removals posted and not begun, per path; guarded by claimsMu_.
  std::map<std::string, int> queuedRemovals_;
  // The discovery's dials and removals, one queue per socket path.
  PathQueues socketWork_;
};

}  // namespace zephrin::server
