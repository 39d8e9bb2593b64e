/*
 * Implements SilentListener and LoopbackServer. Start builds the optional TLS context, opens a TCP
 * or UNIX listening socket and an eventfd, then starts the thread that runs Loop. Loop polls the
 * listener and the eventfd and hands each accepted connection to Serve, one at a time. Serve
 * records the descriptor in conn_fd_ under mu_, wraps it as an Asio socket, shakes hands when TLS
 * is set, and calls the test's function. The destructor sets stopping_, shuts the current
 * connection down, writes to the eventfd and joins the thread.
 */
#include "common/testing/loopback_server_testing.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/testing/port_testing.hpp"

namespace common::testing {

namespace asio = boost::asio;

SilentListener::SilentListener(int backlog) {
  fd = ListenLoopback(&port, backlog);
  if (fd < 0) throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
}

SilentListener::~SilentListener() { ::close(fd); }

void LoopbackServer::Start(std::optional<Tls> tls, std::string unix_path) {
  if (tls && !tls_) throw std::logic_error("loopback server: the function serves no TLS stream");
  if (!tls && !plain_) throw std::logic_error("loopback server: the function serves no plain socket");
  if (tls) {
    ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ssl_->use_certificate_chain_file(tls->cert);
    ssl_->use_private_key_file(tls->key, asio::ssl::context::pem);
    if (!tls->client_ca.empty()) {
      ssl_->load_verify_file(tls->client_ca);
      ssl_->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  if (unix_path.empty()) {
    listen_fd_ = ListenLoopback(&port_);
    if (listen_fd_ < 0) throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
  } else {
    sockaddr_un sa{};
    // sun_path must also hold the terminating NUL, which the memcpy copies as the last of size()+1
    // bytes, so a path as long as sun_path is refused.
    if (unix_path.size() >= sizeof sa.sun_path) throw std::runtime_error("loopback server: path too long");
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, unix_path.c_str(), unix_path.size() + 1);
    ::unlink(unix_path.c_str());
    // A file left at the path by an earlier run would make bind fail, which is why it is unlinked
    // just above.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::runtime_error("loopback server: cannot listen on " + unix_path);
    }
    unix_path_ = std::move(unix_path);
  }
  // Nothing ever reads this eventfd's counter, so once the destructor writes to it, it stays
  // readable for Loop, StopRequested and WaitForStop alike.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // The write to the eventfd must come before the join: with no connection open, Loop sleeps in
  // poll and would never return otherwise.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void LoopbackServer::Drop() {
  std::lock_guard<std::mutex> g(mu_);
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
}

bool LoopbackServer::StopRequested() const {
  pollfd p{stop_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void LoopbackServer::WaitForStop() const {
  pollfd p{stop_fd_, POLLIN, 0};
  while (::poll(&p, 1, -1) != 1) {
  }
}

void LoopbackServer::Loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The stop descriptor is checked before accept, so a pending connection is not served once
    // stopping has begun.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  }
}

void LoopbackServer::Serve(int fd) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Closes a connection accepted after the destructor set stopping_ but before its eventfd write
    // woke Loop.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conn_fd_ = fd;
  }
  // Forgets the connection before its stream closes the descriptor, so that
  // Drop never shuts down a number that was given out again.
  struct Forget {
    LoopbackServer* s;
    ~Forget() {
      std::lock_guard<std::mutex> g(s->mu_);
      s->conn_fd_ = -1;
    }
  };
  asio::io_context ioc;
  Socket sock(ioc);
  const bool tcp = unix_path_.empty();
  sock.assign(asio::generic::stream_protocol(tcp ? AF_INET : AF_UNIX, tcp ? IPPROTO_TCP : 0), fd);
  if (ssl_) {
    TlsStream s(std::move(sock), *ssl_);
    // Declared after the stream, so it is destroyed first and conn_fd_ is cleared before the
    // stream closes the descriptor.
    Forget forget{this};
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      // A failed handshake is only counted; tls_ is not called, and the connection closes as the
      // stream is destroyed.
      ++handshake_failures_;
      return;
    }
    ++handshakes_;
    tls_(s);
  } else {
    Forget forget{this};
    plain_(sock);
  }
}

}  // namespace common::testing
