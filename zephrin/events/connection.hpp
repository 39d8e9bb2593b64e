// One connection to the web server: the WebSocket client and the FIFO queue
// of events waiting for it (1,000 events; full: the event is dropped). The
// connection manager's task owns it and does every read and write; other
// tasks only queue events, without waiting, which wakes the owner, and never
// touch the WebSocket.
#pragma once

#include <memory>

#include "common/core/channel.hpp"
#include "common/http/websocket_client.hpp"
#include "zephrin/events/message.hpp"

namespace zephrin::events {

inline constexpr size_t kEventQueueCapacity = 1000;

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
  common::Channel<InterfaceEvent>& Pending() { return queue_; }
  // Refuses further events and shuts the socket down without a WebSocket
  // close message; the events still queued go with the connection. Any task.
  void Close();

 private:
  std::unique_ptr<common::http::WebSocketClient> ws_;
  common::Channel<InterfaceEvent> queue_{kEventQueueCapacity};
};

}  // namespace zephrin::events
