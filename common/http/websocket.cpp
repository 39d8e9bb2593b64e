#include "common/http/websocket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <sstream>

namespace common::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

bool IsWebSocketUpgrade(const Request& r) {
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method);
  req.version(r.proto == "HTTP/1.0" ? 10 : 11);
  for (const auto& f : r.headers) req.insert(f.name_string(), f.value());
  return websocket::is_upgrade(req);
}

namespace {

// The hijacked connection, on `ioc` when given, and the bytes Beast reads
// the handshake from.
struct Taken {
  boost::asio::ip::tcp::socket sock;
  std::string handshake;
};

Result<Taken> takeOver(ResponseWriter& w, Request& r, boost::asio::io_context* ioc) {
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(r.proto == "HTTP/1.0" ? 10 : 11);
  for (const auto& f : r.headers) req.insert(f.name_string(), f.value());
  // The server has read the request's body, if it had one, and it is
  // ignored: the request handed to Beast below has none, or Beast would
  // wait on the connection for a body that is no longer coming.
  req.erase(bhttp::field::content_length);
  req.erase(bhttp::field::transfer_encoding);
  auto taken = w.Hijack();
  if (!taken) return taken.error();
  boost::asio::ip::tcp::socket sock = std::move(taken->socket);
  if (ioc) {
    boost::system::error_code ec;
    const auto endpoint = sock.local_endpoint(ec);
    const auto protocol = ec ? boost::asio::ip::tcp::v4() : endpoint.protocol();
    const int fd = sock.release(ec);
    if (ec) return Error::New(fmt::format("websocket: taking the connection over: {}", ec.message()));
    boost::asio::ip::tcp::socket moved(*ioc);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return Error::New(fmt::format("websocket: taking the connection over: {}", ec.message()));
    }
    sock = std::move(moved);
  }
  // Beast reads the handshake from raw bytes, and whatever follows them
  // becomes the start of the WebSocket's read buffer.
  std::ostringstream raw;
  raw << req;
  return Taken{std::move(sock), raw.str() + taken->buffered};
}

template <class Layer>
Result<std::unique_ptr<BasicWebSocket<Layer>>> accept(ResponseWriter& w, Request& r, boost::asio::io_context* ioc) {
  auto taken = takeOver(w, r, ioc);
  if (!taken) return taken.error();
  auto conn = std::make_unique<BasicWebSocket<Layer>>(std::move(taken->sock));
  conn->ctx = r.ctx;
  if (conn->ctx) {
    const int fd = conn->fd();
    conn->wake = conn->ctx->OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  }
  boost::system::error_code ec;
  conn->ws.accept(boost::asio::buffer(taken->handshake), ec);
  if (ec) return Error::New(fmt::format("websocket: the client is not using the websocket protocol: {}", ec.message()));
  return conn;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r) {
  return accept<boost::asio::ip::tcp::socket>(w, r, nullptr);
}

Result<std::unique_ptr<BatchingWebSocket>> AcceptBatchingWebSocket(ResponseWriter& w, Request& r,
                                                                   boost::asio::io_context& ioc) {
  return accept<BatchingSocket>(w, r, &ioc);
}

}  // namespace common::http
