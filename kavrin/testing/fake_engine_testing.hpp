// A scripted stand-in for the Docker engine, for tests only: an HTTP server
// on a UNIX socket (or on 127.0.0.1 with TLS; common::testing::LoopbackServer)
// that reads one request per connection and lets the test write whatever
// bytes it wants back. It is for
// what the real engine cannot do on demand: error answers, streams cut in
// the middle, TLS with a test CA.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "common/testing/loopback_server_testing.hpp"

namespace kavrin::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;

class FakeEngine {
 public:
  // The connection as the handler sees it. Reads give the bytes that
  // followed the request first.
  struct Peer {
    std::function<void(std::string_view)> write;
    std::function<size_t(char*, size_t)> read;  // 0 at the end or on failure
    std::function<void()> close_write;
  };
  using Request = http::request<http::string_body>;
  using Handler = std::function<void(const Request&, Peer&)>;

  struct TlsFiles {
    std::string ca, cert, key;  // the server's; the client must show a cert of `ca`
  };

  // Listens on `path` (a UNIX socket).
  FakeEngine(const std::string& path, Handler h)
      : handler_(std::move(h)),
        server_(Serving{this}, common::testing::LoopbackServer::UnixSocket{path}),
        host_("unix://" + path) {}

  // Listens with TLS on 127.0.0.1 and a free port.
  FakeEngine(const TlsFiles& tls, Handler h)
      : handler_(std::move(h)),
        server_(Serving{this}, common::testing::LoopbackServer::Tls(tls.cert, tls.key, tls.ca)),
        host_(fmt::format("tcp://127.0.0.1:{}", server_.Port())) {}

  const std::string& Host() const { return host_; }
  int Port() const { return server_.Port(); }

  // The targets of the requests served so far, in order.
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> g(mu_);
    return targets_;
  }
  // Whether a request was refused at the TLS handshake.
  int HandshakeFailures() const { return server_.HandshakeFailures(); }

  // Answers with a JSON body and its length.
  static std::string Json(int status, std::string_view body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       status, body.size(), body);
  }
  // The header of a chunked answer, then its chunks.
  static std::string ChunkedHead(int status) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                       status);
  }
  static std::string Chunk(std::string_view data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  }
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

 private:
  // What the server runs for each connection, plain or TLS.
  struct Serving {
    FakeEngine* engine;
    template <class Stream>
    void operator()(Stream& stream) const {
      const int fd = boost::beast::get_lowest_layer(stream).native_handle();
      engine->Serve(stream, [fd] { ::shutdown(fd, SHUT_WR); });
    }
  };

  template <class Stream>
  void Serve(Stream& s, std::function<void()> close_write) {
    boost::beast::flat_buffer buf;
    Request req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      targets_.emplace_back(req.target());
    }
    Peer peer;
    peer.write = [&s](std::string_view d) {
      boost::system::error_code e;
      net::write(s, net::const_buffer(d.data(), d.size()), e);
    };
    peer.read = [&s, &buf](char* b, size_t n) -> size_t {
      if (buf.size() > 0) {
        size_t k = net::buffer_copy(net::mutable_buffer(b, n), buf.data());
        buf.consume(k);
        return k;
      }
      boost::system::error_code e;
      size_t k = s.read_some(net::mutable_buffer(b, n), e);
      return e ? 0 : k;
    };
    peer.close_write = std::move(close_write);
    handler_(req, peer);
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<std::string> targets_;  // mu_
  common::testing::LoopbackServer server_;
  std::string host_;
};

}  // namespace kavrin::testing
