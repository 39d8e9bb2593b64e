// One node's radio-side session: the JSON-RPC connection to its radio side
// (Cordwell) with the node's identity, position and frame queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/core/channel.hpp"
#include "common/core/context.hpp"
#include "common/core/task_group.hpp"
#include "zephrin/rpc/jsonrpc_conn.hpp"

namespace zephrin {

// One queued frame for one receiver. All receivers of a frame share the
// sender's bytes, which nobody changes; each forwarding task rewrites its
// own copy.
struct FrameForwardRequest {
  std::shared_ptr<const std::vector<uint8_t>> Message;
  int32_t SignalStrength = 0;  // dBm, computed for this receiver
};

// A signal that is raised once and stays raised (a closed channel).
class ReadySignal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until raised (true) or until `ctx` is cancelled (false).
  bool Wait(common::Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

inline constexpr size_t kFrameQueueCapacity = 100;

struct ClientConnection {
  ClientConnection(common::ContextPtr ctx, std::string socketPath, std::string nodeid,
                   std::shared_ptr<const std::string> labid, std::string addr, std::string macAddress,
                   double x, double y, int64_t id)
      : ctx(std::move(ctx)),
        socketPath(std::move(socketPath)),
        nodeid(std::move(nodeid)),
        labidShared(std::move(labid)),
        labid(*labidShared),
        addr(std::move(addr)),
        macAddress(std::move(macAddress)),
        X(x),
        Y(y),
        id(id) {}

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  std::shared_ptr<rpc::Conn> rpcConn;  // guarded by mutex; none until set-up completes
  // Filled without waiting by the fan-out, drained by the forwarding task;
  // closed when the session's clean-up begins, after which putting a frame in
  // has no effect.
  common::Channel<FrameForwardRequest> frameQueue{kFrameQueueCapacity};
  // A child of the server's context, so cancelled with the server (by Stop)
  // or by the session's own end: ends the forwarding task, the wait for
  // readiness and the session's calls.
  const common::ContextPtr ctx;
  // Guards lastSeen, active, macRequestReceived, rpcConn, X and Y. Taken
  // after the server's registry lock, never before it.
  mutable std::shared_mutex mutex;
  // Counts the forwarding task; the clean-up waits for it.
  common::TaskGroup wg;
  // Raised once, after the first successful wireless-state poll; the
  // forwarding task waits for it before it injects anything.
  ReadySignal wirelessReadyCh;

  std::chrono::system_clock::time_point lastSeen = std::chrono::system_clock::now();  // guarded by mutex
  const std::string socketPath;
  const std::string nodeid;
  // One shared copy per lab id (the server's interner).
  const std::shared_ptr<const std::string> labidShared;
  const std::string& labid;
  const std::string addr;        // "rpc-client-<nodeid>-<unix nanoseconds>"
  const std::string macAddress;  // derived from the node id
  double X = 0, Y = 0;           // grid units; guarded by mutex
  const int64_t id;              // the session id, key in the registry
  bool active = true;            // guarded by mutex; false for good after a failed injection
  bool macRequestReceived = false;  // guarded by mutex; only such sessions receive frames
  // A "getWirelessInfo" call of this session is waiting for its answer.
  std::atomic<bool> pollInFlight{false};
};

}  // namespace zephrin
