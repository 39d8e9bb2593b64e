// Node events and the event socket.
//
// Every producer puts events on the service's one queue of 16; one
// distributor task copies each event to the queue (room for 1) of every
// connected consumer, whose writer writes it as one JSON line. The writer
// also sends a ping every 2 s; a consumer that leaves more than 5 pings
// unanswered by a "pong" line is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/core/channel.hpp"
#include "common/core/error.hpp"
#include "common/net/conn.hpp"
#include "kavrin/api/uuid.hpp"

namespace kavrin {

// The actions of node and image events.
using eventAction = std::string;
inline const eventAction ActionCreate = "create";
inline const eventAction ActionStart = "start";
inline const eventAction ActionStop = "stop";
inline const eventAction ActionDelete = "delete";
inline const eventAction ActionImageLoadStart = "image_load_start";
inline const eventAction ActionImageLoadProgress = "image_load_progress";
inline const eventAction ActionImageLoadDone = "image_load_done";
inline const eventAction ActionPing = "ping";

// A value of an event's data: a text, an integer or a list of texts.
using EventValue = std::variant<std::string, int64_t, std::vector<std::string>>;

struct Event {
  UUID ID;             // node id; image loader id for the image actions; nil for "ping"
  eventAction Action;
  common::Error Error;  // the failure the event reports, or none
  std::map<std::string, EventValue> Data;

  // The event's line without its line feed:
  // {"error":...,"id":"...","action":"..."[,"data":{...}]}
  std::string MarshalJSON() const;
};

// One connected client of the event socket.
struct eventConsumer {
  // The accepted connection; closed when the consumer is released, after
  // both tasks have ended.
  std::unique_ptr<common::net::FdConn> conn;
  std::string remote;
  common::Channel<Event> socketCh{1};
  std::atomic<bool> connected{true};
  std::atomic<int64_t> pings{0};  // pings written since the last "pong"

  // Ends the connection for both directions; the descriptor stays open until
  // the consumer is released, so no task ever uses a reused number.
  void hangUp() { conn->Shutdown(); }
};
using eventConsumerPtr = std::shared_ptr<eventConsumer>;

}  // namespace kavrin
