/*
 * Serves a scripted WebSocket peer for tests: the LoopbackServer's connection callback calls
 * Serve, which does the handshake and then acts by mode_. What the client did is recorded in seen_
 * under mu_ by the serving thread, while the test thread reads copies through seen() and WaitFor.
 */
#include "common/testing/websocket_server_testing.hpp"

#include <thread>

#include <boost/asio/write.hpp>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace common::testing {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// server_ is built last, so mode_ and the rest exist before its callback can call Serve.
WebSocketServer::WebSocketServer(Mode mode, std::optional<Tls> tls)
    : mode_(mode), server_([this](auto& stream) { Serve(stream); }, std::move(tls)) {}

WebSocketServer::Seen WebSocketServer::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

// Each poll copies seen_ under the lock; once the limit passes, it gives false without a last
// look.
bool WebSocketServer::WaitFor(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(seen())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

template <class Stream>
void WebSocketServer::Serve(Stream& stream) {
  if (refusing_) return;
  // Wrapping the stream by reference keeps the raw stream writable, which CloseAndHold uses for
  // its frame.
  websocket::stream<Stream&> ws(stream);
  beast::error_code ec;
  ws.accept(ec);
  if (ec) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++seen_.handshakes;
  }
  // Beast calls this while a read is in progress, so pings and pongs are counted only in modes
  // that go on to read.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    std::lock_guard<std::mutex> g(mu_);
    if (kind == websocket::frame_type::ping) ++seen_.pings;
    if (kind == websocket::frame_type::pong) seen_.pong = std::string(payload);
  });
  switch (mode_) {
    case Mode::StopReading:
      server_.WaitForStop();
      return;
    case Mode::CloseAndHold:
      // Written as raw bytes: Beast's own close would end the connection.
      boost::asio::write(stream, boost::asio::buffer(hold_frame_), ec);
      server_.WaitForStop();
      return;
    case Mode::CloseAtOnce:
      ws.close(websocket::close_reason(websocket::close_code::going_away, "going away"), ec);
      return;
    case Mode::Echo:
      ws.ping("keep", ec);
      break;
    case Mode::Record:
      break;
  }
  beast::flat_buffer buf;
  for (;;) {
    ws.read(buf, ec);
    if (ec) {
      if (ec == websocket::error::closed) {
        std::lock_guard<std::mutex> g(mu_);
        seen_.close = ws.reason();
      }
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.messages.push_back(beast::buffers_to_string(buf.data()));
    }
    if (mode_ == Mode::Echo) {
      // Echo keeps the type: a binary message goes back as binary.
      ws.text(ws.got_text());
      ws.write(buf.data(), ec);
      if (ec) return;
    }
    buf.consume(buf.size());
  }
}

}  // namespace common::testing
