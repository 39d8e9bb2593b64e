// The live frame feed: every successful injection, shown to the WebSocket
// clients of "/rpcap". The set of feed connections belongs to the process,
// not to the server object.
//
// All of the feed runs on one loop (an io_context) that its fan-out task
// (runRPcapFanout, a task of the server) runs: every feed connection's
// WebSocket reads and writes, asynchronously (a read is always in flight, so
// pings and the client's close are answered; writes are fed from the
// connection's queue and gathered by the socket under the WebSocket, so
// that the records written while the socket is busy go out in one system
// call: common/http/batching_socket.hpp), and the fan-out. So the feed costs at most one
// thread's share of the cores, however many clients it has; the request's
// thread only waits for its connection's end. A client message may have at
// most 4 KiB (kRPcapMessageLimit); a larger one closes the connection with
// 1009. At most 256 feed connections are served at once
// (kRPcapConnectionLimit): past it the upgrade is answered 503, so the HTTP
// server's other connections stay free for the API.
//
// The frame path's broadcast only hands the injected message to the feed:
// one bounded queue (kRPcapHandOffLimit records, kRPcapHandOffBytes), one
// enqueue per frame whatever the number of clients, never a wait; a full
// queue drops the frame for the feed. The loop takes what has been handed
// off in batches, encodes each record once and puts the batch on each
// connection's queue of at most 256 records. After a batch, the next waits
// until a millisecond has passed (unless the loop is behind), so that at
// high rates the records gather and go out several to a write. A
// connection whose queue is full while its socket takes no more has a
// client that stopped reading: it is closed and removed, so that it cannot
// hold up anybody; one whose socket still takes bytes is only behind the
// loop, and misses what does not fit.
//
// The first record on every connection is the test record: it is queued
// before the connection joins the set, so no record can overtake it, and
// written only after, so a client that has it gets every injection handed
// to the feed from then on; a connection is given only the records of
// injections handed to the feed after it joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/http/handler.hpp"
#include "common/json/writer.hpp"

namespace zephrin::feed {

// The records a feed connection may have waiting for its client.
inline constexpr size_t kRPcapQueueLimit = 256;
// Feed connections served at once.
inline constexpr size_t kRPcapConnectionLimit = 256;
// The largest message a feed client may send (its messages are not looked at).
inline constexpr size_t kRPcapMessageLimit = 4096;
// Injections handed to the feed and not yet fanned out, at most (count and
// message bytes).
inline constexpr size_t kRPcapHandOffLimit = 1024;
inline constexpr size_t kRPcapHandOffBytes = 16u << 20;

// One feed record: the 802.11 frame and how it was received.
struct FrameData {
  std::span<const uint8_t> Data;
  double Timestamp = 0;  // Unix time in seconds, with fractions
  uint32_t Frequency = 0;
  int32_t Signal = 0;
  uint32_t Rate = 0;
  // {"data" (base64), "timestamp", "length", "frequency", "signal", "rate"}
  void WriteJSON(common::json::Writer& w) const;
};

// GET "/rpcap": upgrades to a WebSocket and feeds it until the client goes,
// its queue overflows, it sends a message past kRPcapMessageLimit, or the
// request's context ends. With kRPcapConnectionLimit connections open it
// answers 503 instead.
void handleRPcapWebSocket(common::http::ResponseWriter& w, common::http::Request& r);

// `message` is the injected frame's radio-side message with the receiver's
// signal; `timestamp` the injection time as Unix seconds with fractions.
// Called where the injection's answer is seen, on the frame path: it takes
// the message over and puts it on the feed's queue (one enqueue, never a
// wait); with no feed client it does nothing but look at the count.
void broadcastFrameToRPcapFromNetlink(std::vector<uint8_t> message, double timestamp);

// The feed's fan-out task: runs the feed's loop (the connections and the
// fan-out of the handed-off injections) until `ctx` is cancelled, then ends
// every feed connection and returns once their operations have ended. One
// loop per process: a second caller only waits for its `ctx`.
void runRPcapFanout(common::Context& ctx);

// The number of open feed connections.
size_t rpcapConnectionCount();

}  // namespace zephrin::feed
