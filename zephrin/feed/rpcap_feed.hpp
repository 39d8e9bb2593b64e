// The live frame feed: every successful injection, shown to the WebSocket
// clients of "/rpcap". The set of feed connections belongs to the process,
// not to the server object.
//
// Each feed connection has one owner, the request's own thread, which does
// every read and write on its WebSocket (asynchronously, on an io_context of
// its own: a read is always in flight, so pings and the client's close are
// answered, and writes are fed from the connection's queue). A client
// message may have at most 4 KiB (kRPcapMessageLimit); a larger one closes
// the connection with 1009. At most 256 feed connections are served at once
// (kRPcapConnectionLimit): past it the upgrade is answered 503, so the
// HTTP server's other connections stay free for the API.
//
// The frame path's broadcast only hands the injected message to the feed:
// one bounded queue (kRPcapHandOffLimit records, kRPcapHandOffBytes), one
// enqueue per frame whatever the number of clients, never a wait; a full
// queue drops the frame for the feed. The fan-out task (runRPcapFanout, a
// task of the server) takes what has been handed off in batches, encodes
// each record once and puts the batch on each connection's queue of at most
// 256 records. A connection whose queue is full has a client that stopped
// reading: it is closed and removed, so that it cannot hold up anybody.
// The fan-out and every connection's owner are batch work (SCHED_BATCH,
// nice value 15 above the default): the feed takes the cores the frame path
// leaves, and falls behind (its queue drops) rather than slow the frames.
//
// The first record on every connection is the test record: it is queued
// before the connection joins the set, so no record can overtake it; a
// connection is given only the records of injections that ended after it
// joined.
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

// The feed's fan-out task: takes the handed-off injections, encodes them
// and queues them on every feed connection, until `ctx` is cancelled.
void runRPcapFanout(common::Context& ctx);

// The number of open feed connections.
size_t rpcapConnectionCount();

}  // namespace zephrin::feed
