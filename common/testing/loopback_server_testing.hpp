// Servers for tests of clients: a socket on 127.0.0.1 that listens and
// never accepts, and a server that serves what the test writes, plain or
// TLS, on 127.0.0.1 or on a UNIX socket.
//
// LoopbackServer: a thread of its own accepts one connection at a time,
// shakes hands as a TLS server when given certificates, and hands the
// connection to the test's function as an Asio stream, on which Beast's
// WebSocket or HTTP server side runs as well:
//
//   common::testing::LoopbackServer server([](auto& stream) {
//     boost::beast::websocket::stream<decltype(stream)> ws(stream);
//     ...
//   }, LoopbackServer::Tls(cert, key));
//
// The function is called with a `Socket&` for plain connections and a
// `TlsStream&` for TLS ones, so a generic lambda serves both. The
// connection is closed once it returns. Destroying the server shuts the
// current connection down (the function's reads and writes then fail),
// makes StopRequested() true and waits for the function to return.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace common::testing {

// A socket on 127.0.0.1 and a port the kernel chose that listens and never
// accepts: connects complete in the kernel (up to `backlog`), and nothing
// is ever answered.
struct SilentListener {
  int fd = -1;
  int port = 0;
  explicit SilentListener(int backlog = 16);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
};

class LoopbackServer {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;

  struct Tls {
    Tls(std::string cert_file, std::string key_file, std::string client_ca_file = "")
        : cert(std::move(cert_file)), key(std::move(key_file)), client_ca(std::move(client_ca_file)) {}
    std::string cert, key;  // the server's certificate chain and key (PEM files)
    std::string client_ca;  // set: a client must show a certificate of this authority
  };
  // A UNIX socket to listen on instead, made afresh and removed at the end.
  struct UnixSocket {
    std::string path;
  };

  // Listens on 127.0.0.1 and a free port and serves every connection with
  // `serve`, with TLS when `tls` is given. Throws when it cannot listen or
  // the certificate files cannot be read.
  template <class Serve>
  explicit LoopbackServer(Serve serve, std::optional<Tls> tls = std::nullopt) {
    Take(serve);
    Start(std::move(tls), "");
  }
  // The same on a UNIX socket, without TLS.
  template <class Serve>
  LoopbackServer(Serve serve, UnixSocket at) {
    Take(serve);
    Start(std::nullopt, std::move(at.path));
  }
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  // TLS handshakes that succeeded and that failed so far.
  int Handshakes() const { return handshakes_; }
  int HandshakeFailures() const { return handshake_failures_; }

  // Shuts the current connection down, as a server that drops its client.
  void Drop();
  // Whether the server is being destroyed; a function that waits for
  // nothing but the end of the test waits here.
  bool StopRequested() const;
  void WaitForStop() const;

 private:
  template <class Serve>
  void Take(Serve& serve) {
    if constexpr (std::is_invocable_v<Serve&, Socket&>) plain_ = serve;
    if constexpr (std::is_invocable_v<Serve&, TlsStream&>) tls_ = serve;
  }
  void Start(std::optional<Tls> tls, std::string unix_path);
  void Loop();
  void Serve(int fd);

  std::function<void(Socket&)> plain_;
  std::function<void(TlsStream&)> tls_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::string unix_path_;
  mutable std::mutex mu_;
  bool stopping_ = false;  // mu_
  int conn_fd_ = -1;       // mu_: the connection being served
  std::atomic<int> handshakes_{0};
  std::atomic<int> handshake_failures_{0};
  std::thread thread_;
};

}  // namespace common::testing
