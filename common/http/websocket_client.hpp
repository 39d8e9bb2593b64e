// The client side of a WebSocket connection ("ws://" or "wss://"), over
// common/net's TCP dial and TLS handshake, with Beast's WebSocket protocol.
// The server side is websocket.hpp.
//
// Dialling: Dial looks the host up, connects, shakes hands (TLS, then the
// HTTP upgrade) within one time limit, 10 s unless the options say
// otherwise. A "wss" connection verifies the server's chain against
// OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR choose the
// authorities) and its host name (an IP literal against the certificate's IP
// entries), and sends the name as SNI. Nothing turns verification off.
//
// One owner: a connection is used by one thread, its owner, which does all of
// its reading and writing (OpenSSL, and Beast's stream, must never run on two
// threads at once). Every call below except Wake and Shutdown is the owner's.
// The connection runs asynchronously on an io_context of its own, and the
// owner's calls run that io_context: a read is always in flight (from the
// handshake on, and again as soon as the owner has taken a message), so pings
// of the server are answered with pongs whenever the owner is inside any call,
// and a write can go out while the read waits. The usual owner loop:
//
//   for (;;) {
//     auto m = ws->Read();             // waits for a message or a Wake()
//     if (!m) break;                   // the connection ended (or ctx)
//     if (*m) handle(**m);
//     while (auto out = queue.TryReceive()) {
//       if (ws->WriteText(*out)) break;  // the connection ended
//     }
//   }
//
// and producers put their messages on the queue (a common::Channel: TrySend,
// never waiting) and call Wake(). An owner
// that must also watch something else (a ticker, another context) reads with
// a wait and does that between reads.
//
// Time limits: each write, ping and close must finish within the write time
// limit (10 s by default); one that does not fails with an error of kind
// Timeout, and the connection is shut down, since a message cut in the
// middle leaves nothing more to send on it. Reads have no limit of their own:
// Read waits as long as it is asked to, except for a closing handshake
// begun by the server's close (or by a frame the client refuses), which a
// reading owner holds to the write time limit as well: a server that never
// ends the connection after its close does not keep the read waiting.
//
// Waking: every blocking step (dial, handshake, read, write, close) ends when
// the context given to Dial is cancelled (the socket is shut down from its
// callback; the call gives the context's error), and Shutdown() from any
// thread ends them as well ("use of closed network connection"). An owner
// that wants to send a close message when some other context ends (a
// shutdown 1013) registers that context's callback to Wake() the owner and
// sends the close itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "common/core/context.hpp"
#include "common/core/error.hpp"

namespace common::http {

struct WebSocketURL {
  bool tls = false;        // "wss"
  std::string host;        // name or address, without brackets
  std::string port;        // given or the scheme's (80, 443)
  std::string host_header; // the URL's authority as written
  std::string target;      // path and query, "/" when empty
};

// Parses "ws://host[:port][/path][?query]" and "wss://...".
Result<WebSocketURL> ParseWebSocketURL(std::string_view url);

struct WebSocketDialOptions {
  // The whole dial: connect, TLS handshake, WebSocket upgrade.
  Clock::duration handshake_timeout = std::chrono::seconds(10);
  // Each write, ping and close.
  Clock::duration write_timeout = std::chrono::seconds(10);
};

struct WebSocketMessage {
  bool binary = false;  // a binary message, else text
  std::string data;
};

class WebSocketClient {
 public:
  // Dials `url`. Errors name the step: the TCP dial's own text, "tls handshake
  // with <host:port>: <reason>", "websocket handshake with <host:port>: ..."
  // or "websocket: bad handshake (status <n>)"; a time limit that ran out is
  // of kind Timeout; a cancelled ctx gives the context's error.
  static Result<std::unique_ptr<WebSocketClient>> Dial(const ContextPtr& ctx, std::string_view url,
                                                       const WebSocketDialOptions& options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next text or binary message. Waits up to `wait` (none: without a
  // limit) and gives none when the wait ran out or Wake() was called. An
  // error ends the connection for reading: the server's close is of kind
  // Closed ("websocket: close 1013: pcapmux shutdown"), as is Shutdown().
  Result<std::optional<WebSocketMessage>> Read(std::optional<Clock::duration> wait = std::nullopt);
  // One whole message; an error (the write time limit included) ends the connection.
  Error WriteText(std::string_view data);
  Error WriteBinary(std::string_view data);
  // A ping control frame (payload of at most 125 bytes).
  Error Ping(std::string_view payload = {});
  // Sends a close message (a reason of at most 123 bytes), waits within the
  // write time limit for the server's answer, and shuts the connection down.
  // Once closed, reads and writes fail.
  Error Close(uint16_t code, std::string_view reason);

  // Makes the owner's current or next Read give none at once. Any thread.
  void Wake();
  // Ends every call in progress and to come. Any thread.
  void Shutdown();

  const std::string& url() const { return url_; }

 private:
  class Stream;
  WebSocketClient() = default;
  Error write(bool binary, std::string_view data);
  // Runs the connection's handlers until `done` or `deadline`; false when the deadline came first.
  bool runUntil(const bool& done, std::optional<Clock::time_point> deadline);
  // Waits for an operation started with `done`/`ec` within the write limit.
  Error finishWrite(const char* op, bool& done, const boost::system::error_code& ec);
  void startRead();
  Error failure(const char* op, const boost::system::error_code& ec) const;
  // The owner's read waits: holds the closing handshake of the read in
  // flight to the write limit. Gives when the next wait must end.
  std::optional<Clock::time_point> limitClosing(std::optional<Clock::time_point> deadline);

  std::string url_;
  ContextPtr ctx_;
  Clock::duration write_timeout_{};
  std::unique_ptr<Stream> s_;
  CancelRegistration wake_;  // declared after s_: unregistered before the socket closes

  // Owner's state.
  bool reading_ = false;           // a read is in flight
  std::optional<WebSocketMessage> msg_;  // a message read and not yet taken
  Error read_err_;                 // the read side has ended
  Error write_err_;                // the write side has ended
  bool closed_ = false;            // Close was called
  std::optional<Clock::time_point> closing_until_;  // the read's closing handshake ends by then
  bool closing_cut_ = false;       // the socket was shut down at that limit
};

}  // namespace common::http
