// The live frame feed: every successful injection, shown to the WebSocket
// clients of "/rpcap". The set of feed connections belongs to the process,
// not to the server object.
//
// Each feed connection has one owner, the request's own thread, which does
// every read and write on its WebSocket (asynchronously, on an io_context of
// its own: a read is always in flight, so pings and the client's close are
// answered, and writes are fed from the connection's queue). A broadcast
// encodes its record once and only puts it on each connection's queue of at
// most 256 records; it never waits. A connection whose queue is full has a
// client that stopped reading: it is closed and removed, so that it cannot
// hold up the forwarding of any lab's frames.
//
// The first record on every connection is the test record: it is queued
// before the connection joins the set, so no broadcast can overtake it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/http/handler.hpp"
#include "common/json/writer.hpp"

namespace zephrin::feed {

// The records a feed connection may have waiting for its client.
inline constexpr size_t kRPcapQueueLimit = 256;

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
// its queue overflows, or the request's context ends.
void handleRPcapWebSocket(common::http::ResponseWriter& w, common::http::Request& r);

// `message` is the injected frame's radio-side message with the receiver's
// signal; `timestamp` the injection time as Unix seconds with fractions.
// Called where the injection's answer is seen: usually on the receiver's
// connection reader, which also reads the answers to that radio's other
// calls, sometimes on its forwarding task. So a broadcast encodes once, only enqueues and never
// waits; with no feed client it does nothing but look at the empty set.
void broadcastFrameToRPcapFromNetlink(std::span<const uint8_t> message, double timestamp);

// The number of open feed connections.
size_t rpcapConnectionCount();

}  // namespace zephrin::feed
