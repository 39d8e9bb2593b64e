// A WebSocket server for tests of WebSocket clients, on LoopbackServer
// (127.0.0.1, plain "ws" or TLS "wss"): one connection at a time, the
// handshake at any path, and a record of what the client did. How it
// behaves after the handshake is its Mode.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/websocket/rfc6455.hpp>

#include "common/testing/loopback_server_testing.hpp"

namespace common::testing {

class WebSocketServer {
 public:
  enum class Mode {
    Record,       // reads every message until the client goes
    Echo,         // sends a ping ("keep"), then echoes every message with its type
    StopReading,  // shakes hands and never reads again
    CloseAtOnce,  // closes with 1001 "going away" right after the handshake
    // Sends a close message (1001 "going away"), or with `bad_frame` a frame
    // no client may accept, and then neither reads nor closes: a peer that
    // never ends the closing handshake.
    CloseAndHold,
  };
  using Tls = LoopbackServer::Tls;

  struct Seen {
    int handshakes = 0;                 // the connections that got past the handshake
    int pings = 0;                      // the client's pings
    std::string pong;                   // the payload of the client's last pong
    std::vector<std::string> messages;  // text and binary alike, in order
    std::optional<boost::beast::websocket::close_reason> close;  // the client's close
  };

  explicit WebSocketServer(Mode mode, std::optional<Tls> tls = std::nullopt);
  // CloseAndHold: what it sends instead of the close message.
  void SendInsteadOfClose(std::string frame) { hold_frame_ = std::move(frame); }

  int Port() const { return server_.Port(); }
  Seen seen() const;
  // Polls until `pred` holds for what was seen (true) or `limit` passed.
  bool WaitFor(const std::function<bool(const Seen&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Ends the current connection from the server's side.
  void Drop() { server_.Drop(); }
  // While refusing, every connection is closed before its handshake, as an
  // address where no controller answers yet.
  void Refuse(bool on) { refusing_ = on; }

 private:
  template <class Stream>
  void Serve(Stream& stream);

  Mode mode_;
  mutable std::mutex mu_;
  Seen seen_;               // mu_
  std::atomic<bool> refusing_{false};
  std::string hold_frame_ = std::string("\x88\x0c\x03\xe9going away", 14);  // before the first connection
  LoopbackServer server_;  // last: it stops before the rest goes
};

}  // namespace common::testing
