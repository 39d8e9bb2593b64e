// The registry of radio-side sessions: every registered session by its
// session id, one shared list of them that the frame path reads, the session
// ids, and the lab-id interner.
//
// Session ids start at 1 and grow by one per registration; they are never
// reused within a process. The list (`SessionList`) is made again whenever a
// session comes or goes, in id order, and never changed afterwards: whoever
// holds a reference to it keeps its sessions alive and reads them without
// the lock.
//
// Threads: any. Registration and removal run on the session tasks, the
// frame fan-out's one look per frame on the senders' connection workers, the
// polling, the discovery, Stop and the queries on their own tasks.
//
// Locks: the registry lock `mu_` (reader/writer) guards `clients_`, `list_`
// and `nextID_`. Nothing blocks while it is held and nothing else is locked
// under it: no database query, no call on a radio side, no session's lock,
// no lock of the MAC registry or of the wireless state. Work that needs the
// sessions for longer takes the list (Snapshot) and lets go. The interner
// has a lock of its own, also a leaf.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zephrin/server/client_connection.hpp"

namespace zephrin::server {

// One shared copy of each lab id text. Never forgets a text.
class stringInterner {
 public:
  std::shared_ptr<const std::string> Intern(const std::string& s);

 private:
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> intern;  // guarded by mu
};

class Registry {
 public:
  using SessionList = std::vector<std::shared_ptr<ClientConnection>>;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The lab id's one shared copy.
  std::shared_ptr<const std::string> InternLab(const std::string& labid) { return labids_.Intern(labid); }

  // Registers a session made of `s` with the next session id. The lock is
  // held only to make the record and insert it (no lookup happens here).
  std::shared_ptr<ClientConnection> Insert(SessionIdentity s);

  // What the removal of a session leaves: whether another registered
  // session serves the same node, or uses the same socket path.
  struct Removed {
    bool nodeStillServed = false;
    bool pathStillUsed = false;
  };
  Removed Remove(const ClientConnection& c);

  // Whether a session of the node is registered now.
  bool Serves(const std::string& nodeID) const;

  // What the fan-out needs of a frame's sender, in one look under the read
  // lock: its position and lab as they are now, and the list of sessions.
  // False when the sender is not registered (any more).
  struct FrameView {
    ClientConnection::Position from;
    std::shared_ptr<const std::string> lab;
    std::shared_ptr<const SessionList> sessions;
  };
  bool Sender(int64_t senderID, FrameView& out) const;

  // Every registered session, in id order. Hold the pointer while reading
  // the list: `for (c : *Snapshot())` keeps only the vector, which a session
  // coming or going meanwhile frees under the loop.
  std::shared_ptr<const SessionList> Snapshot() const;

  // The node and lab of the first registered session dialled on `path`.
  struct NodeOfPath {
    std::string nodeID;
    std::string labid;
  };
  std::optional<NodeOfPath> FindByPath(const std::string& path) const;

 private:
  void listChanged();  // with mu_ held for writing

  mutable std::shared_mutex mu_;  // the registry lock
  std::map<int64_t, std::shared_ptr<ClientConnection>> clients_;  // guarded by mu_
  // The sessions of `clients_` as one list, made again whenever they change
  // (guarded by mu_): the fan-out takes one reference to it per frame
  // instead of one to each receiver, which keeps them alive until it has
  // queued the frame.
  std::shared_ptr<const SessionList> list_ = std::make_shared<const SessionList>();
  int64_t nextID_ = 1;  // guarded by mu_
  stringInterner labids_;
};

}  // namespace zephrin::server
