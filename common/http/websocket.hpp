// Taking a request over as a WebSocket connection with Beast.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/http/batching_socket.hpp"
#include "common/http/handler.hpp"

namespace common::http {

// An accepted server-side WebSocket. Its socket is shut down when the
// request's context is cancelled (client gone, server shutting down), so a
// blocking read or write on `ws` then ends with an error.
template <class Layer>
struct BasicWebSocket {
  boost::beast::websocket::stream<Layer> ws;
  ContextPtr ctx;
  CancelRegistration wake;

  explicit BasicWebSocket(boost::asio::ip::tcp::socket s) : ws(std::move(s)) {}
  // The connection's descriptor.
  int fd() { return boost::beast::get_lowest_layer(ws).native_handle(); }
};
using WebSocket = BasicWebSocket<boost::asio::ip::tcp::socket>;
// Run asynchronously on an io_context, its writes gathered (batching_socket.hpp).
using BatchingWebSocket = BasicWebSocket<BatchingSocket>;

// Hijacks the connection and completes the WebSocket handshake for `r`
// (accepting every origin, no subprotocol, no compression). A body the
// request carried (already read by the server) is ignored. When the request
// is not a valid upgrade, Beast has already answered it (400 or 426) and the
// error says why.
Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r);
// The same, with the connection's socket moved onto `ioc` before the
// handshake, so that its owner can run the WebSocket asynchronously on a
// thread of its own (a read always in flight, writes fed from a queue and
// gathered); the handshake itself is still done here, synchronously.
Result<std::unique_ptr<BatchingWebSocket>> AcceptBatchingWebSocket(ResponseWriter& w, Request& r,
                                                                   boost::asio::io_context& ioc);

// Whether `r` asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const Request& r);

}  // namespace common::http
