// One connection to the web server: the WebSocket client and the FIFO queue
// of events waiting for it. The connection manager's task owns it and does
// every read and write; other tasks only queue events (which wakes the
// owner) and never touch the WebSocket.
#pragma once

#include <memory>

#include "common/http/websocket_client.hpp"
#include "zephrin/events/queue.hpp"

namespace zephrin::events {

class Connection {
 public:
  explicit Connection(std::unique_ptr<common::http::WebSocketClient> ws);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Queued { Ok, Full, Closed };
  // Any task: puts the event at the end of the queue and wakes the owner.
  Queued Queue(InterfaceEvent e);

  // The owner's.
  common::http::WebSocketClient& WS() { return *ws_; }
  EventQueue& Pending() { return queue_; }
  // Refuses further events, drops those queued, and shuts the socket down
  // without a WebSocket close message. Any task.
  void Close();

 private:
  std::unique_ptr<common::http::WebSocketClient> ws_;
  EventQueue queue_;
};

}  // namespace zephrin::events
