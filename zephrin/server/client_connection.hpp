// One node's radio-side session: the JSON-RPC connection to its radio side
// (Cordwell) with the node's identity, position and frame queue. Made and
// registered by the session part (session.hpp), kept in the registry
// (registry.hpp) until its session ends; the frame path, the polling and the
// queries read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/core/context.hpp"
#include "common/core/ready_signal.hpp"
#include "common/core/task_group.hpp"
#include "zephrin/rpc/jsonrpc_conn.hpp"
#include "zephrin/server/frame_queue.hpp"

namespace zephrin::server {

inline constexpr size_t kFrameQueueCapacity = 100;

// What a session is made of before it is registered: everything but its
// session id, looked up (position) and derived (MAC address, `addr`) before
// the registry lock is taken.
struct SessionIdentity {
  common::ContextPtr ctx;  // a child of the server's
  std::string socketPath;
  std::string nodeID;
  std::shared_ptr<const std::string> labid;  // the interner's copy
  std::string addr;
  std::string macAddress;
  double x = 0, y = 0;
};

struct ClientConnection {
  ClientConnection(SessionIdentity s, int64_t id)
      : ctx(std::move(s.ctx)),
        socketPath(std::move(s.socketPath)),
        nodeID(std::move(s.nodeID)),
        labidShared(std::move(s.labid)),
        labid(*labidShared),
        addr(std::move(s.addr)),
        macAddress(std::move(s.macAddress)),
        X(s.x),
        Y(s.y),
        id(id) {
    publishPosition();
  }

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  std::shared_ptr<rpc::Conn> rpcConn;  // guarded by mutex; none until set-up completes
  // Filled without waiting by the fan-out, drained one frame at a time by
  // the forwarding (see FrameQueue); closed when the session's clean-up
  // begins, after which putting a frame in has no effect.
  FrameQueue frameQueue{kFrameQueueCapacity};
  // A child of the server's context, so cancelled with the server (by Stop)
  // or by the session's own end: ends the forwarding task, the wait for
  // readiness and the session's calls.
  const common::ContextPtr ctx;
  // Guards lastSeen, active, macRequestReceived, rpcConn, X and Y. A leaf:
  // nothing else is locked while it is held. The frame fan-out looks at the
  // flags and the position of every session for every frame; it reads them
  // without this lock (the flags are atomic, the position has a copy
  // published under a sequence count), so that senders do not take the
  // locks of all sessions in turn.
  mutable std::shared_mutex mutex;
  // Counts the forwarding task; the clean-up waits for it.
  common::TaskGroup wg;
  // Raised once, after the first successful wireless-state poll; the
  // forwarding task waits for it before it injects anything.
  common::ReadySignal wirelessReadyCh;

  std::chrono::system_clock::time_point lastSeen = std::chrono::system_clock::now();  // guarded by mutex
  const std::string socketPath;
  const std::string nodeID;
  // One shared copy per lab id (the registry's interner).
  const std::shared_ptr<const std::string> labidShared;
  const std::string& labid;
  const std::string addr;        // "rpc-client-<nodeid>-<unix nanoseconds>"
  const std::string macAddress;  // derived from the node id
  double X = 0, Y = 0;           // grid units; guarded by mutex (write: then publishPosition)
  const int64_t id;              // the session id, key in the registry
  // Written under mutex; read without it where one flag at a time will do.
  std::atomic<bool> active{true};  // false for good after a failed injection
  std::atomic<bool> macRequestReceived{false};  // only such sessions receive frames
  // A "getWirelessInfo" call of this session is waiting for its answer.
  std::atomic<bool> pollInFlight{false};

  struct Position {
    double x = 0, y = 0;
  };
  // Copies X and Y for Position(); called with `mutex` held for writing
  // after they change.
  void publishPosition() {
    const uint32_t s = positionSeq_.load(std::memory_order_relaxed);
    positionSeq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    px_.store(X, std::memory_order_relaxed);
    py_.store(Y, std::memory_order_relaxed);
    positionSeq_.store(s + 2, std::memory_order_release);
  }
  // X and Y as last published, read as one pair without the lock.
  Position position() const {
    for (;;) {
      const uint32_t before = positionSeq_.load(std::memory_order_acquire);
      Position p{px_.load(std::memory_order_relaxed), py_.load(std::memory_order_relaxed)};
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1) == 0 && positionSeq_.load(std::memory_order_relaxed) == before) return p;
    }
  }

 private:
  std::atomic<uint32_t> positionSeq_{0};  // odd while a new position is being published
  std::atomic<double> px_{0}, py_{0};
};

}  // namespace zephrin::server
