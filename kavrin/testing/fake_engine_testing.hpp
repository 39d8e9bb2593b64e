// A scripted stand-in for the Docker engine, for tests only: an HTTP server
// on a UNIX socket (or on 127.0.0.1 with TLS) that reads one request per
// connection and lets the test write whatever bytes it wants back. It is for
// what the real engine cannot do on demand: error answers, streams cut in
// the middle, TLS with a test CA.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "common/net/conn.hpp"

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
  FakeEngine(const std::string& path, Handler h) : handler_(std::move(h)) {
    ::unlink(path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("fake engine: cannot listen on " + path);
    }
    host_ = "unix://" + path;
    path_ = path;
    Start();
  }

  // Listens with TLS on 127.0.0.1 and a free port.
  FakeEngine(const TlsFiles& tls, Handler h) : handler_(std::move(h)) {
    ssl_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    ssl_->use_certificate_chain_file(tls.cert);
    ssl_->use_private_key_file(tls.key, net::ssl::context::pem);
    ssl_->load_verify_file(tls.ca);
    ssl_->set_verify_mode(net::ssl::verify_peer | net::ssl::verify_fail_if_no_peer_cert);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("fake engine: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(sa.sin_port);
    host_ = fmt::format("tcp://127.0.0.1:{}", port_);
    Start();
  }

  ~FakeEngine() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

  // The targets of the requests served so far, in order.
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> g(mu_);
    return targets_;
  }
  // Whether a request was refused at the TLS handshake.
  int HandshakeFailures() const { return handshake_failures_; }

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
  void Start() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }

  void Loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (ssl_) {
        ServeTls(fd);
      } else {
        common::net::FdConn conn(fd);
        Serve(conn, [fd] { ::shutdown(fd, SHUT_WR); });
      }
    }
  }

  void ServeTls(int fd) {
    net::io_context ioc;
    net::ssl::stream<net::ip::tcp::socket> s(net::ip::tcp::socket(ioc), *ssl_);
    s.next_layer().assign(net::ip::tcp::v4(), fd);
    boost::system::error_code ec;
    s.handshake(net::ssl::stream_base::server, ec);
    if (ec) {
      ++handshake_failures_;
      return;
    }
    Serve(s, [fd] { ::shutdown(fd, SHUT_WR); });
  }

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
  std::unique_ptr<net::ssl::context> ssl_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::string host_, path_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::atomic<int> handshake_failures_{0};
};

}  // namespace kavrin::testing
