#include "common/net/conn.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include "common/text/errno_text.hpp"

namespace common::net {

std::string SystemText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == boost::system::system_category()) return text::ErrnoText(ec.value());
  return ec.message();
}

error_code Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    error_code ec;
    size_t n = WriteSome(asio::const_buffer(data.data(), data.size()), ec);
    if (ec) return ec;
    data.remove_prefix(n);
  }
  return {};
}

error_code WriteAllFor(int fd, std::string_view data, int hangUpFd, bool& hungUp) {
  hungUp = false;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return error_code(errno, boost::system::system_category());
    // POLLHUP (reported unasked) is the whole connection's end; POLLRDHUP
    // would be the peer's half-close as well.
    pollfd p[2] = {{fd, POLLOUT, 0}, {hangUpFd, 0, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return error_code(errno, boost::system::system_category());
    }
    if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      hungUp = true;
      return {};
    }
  }
  return {};
}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
  slot_.reset();
}

int FdConn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

size_t FdConn::ReadSome(asio::mutable_buffer b, error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

size_t FdConn::WriteSome(asio::const_buffer b, error_code& ec) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not SIGPIPE.
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

TlsConn::TlsConn(std::shared_ptr<asio::ssl::context> ssl, int fd)
    : ssl_(std::move(ssl)), stream_(asio::ip::tcp::socket(ioc_), *ssl_), fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  error_code ec;
  stream_.next_layer().assign(
      ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    // The socket did not take the descriptor: close it here, once.
    ::close(fd);
    fd_ = -1;
  }
}

// The socket closes the descriptor.
TlsConn::~TlsConn() = default;

error_code TlsConn::PrepareClient(const std::string& host) {
  if (fd_ < 0) return asio::error::bad_descriptor;
  error_code ec;
  asio::ip::make_address(host, ec);
  bool is_address = !ec;
  // SNI carries names only, never addresses (RFC 6066, section 3).
  if (!is_address) SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
  stream_.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return ec;
  stream_.set_verify_callback(asio::ssl::host_name_verification(host), ec);
  return ec;
}

size_t TlsConn::ReadSome(asio::mutable_buffer b, error_code& ec) {
  size_t n = stream_.read_some(b, ec);
  // A peer that closes without a TLS close_notify has still ended its
  // stream; bodies that need a length check it themselves.
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  return n;
}

size_t TlsConn::WriteSome(asio::const_buffer b, error_code& ec) { return stream_.write_some(b, ec); }

}  // namespace common::net
