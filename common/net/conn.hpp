// Connections: a byte stream over a socket descriptor (UNIX or TCP, stream or
// seqpacket) or over TLS on a TCP socket, with one shape for both.
//
// A Conn is used synchronously by the thread that owns it: ReadSome and
// WriteSome block until some bytes moved, the peer went away or the socket
// was shut down. It also has the read_some/write_some members of Beast's
// SyncReadStream and SyncWriteStream, so Beast's synchronous HTTP functions
// run over it directly.
//
// Waking: Shutdown() may be called from any thread (typically from a
// context's OnCancel callback, see dial.hpp); it ends every call blocked on
// the connection, which then fails. The descriptor itself is closed only when
// the Conn is destroyed, so no other thread can ever act on a reused number.
//
// TLS: a TlsConn keeps an io_context of its own, so that a caller that needs
// a read and a write in flight together (a hijacked engine stream, a
// WebSocket client) can drive its stream asynchronously from one thread of
// its own. OpenSSL must never run on two threads at once for one stream:
// either one thread uses ReadSome/WriteSome, or all work goes through the
// io_context from one thread at a time.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace common::net {

namespace asio = boost::asio;
using boost::system::error_code;

// A system error's text as the peers' own Go programs word it: lower case
// ("connection reset by peer", "broken pipe"), and "EOF" for the end of the
// stream. For an errno value: common::text::ErrnoText.
std::string SystemText(const error_code& ec);

class Conn {
 public:
  virtual ~Conn() = default;
  // One read or write of at most the buffer's size; eof at the end. A read
  // of a seqpacket socket takes one packet (cut to the buffer's size).
  virtual size_t ReadSome(asio::mutable_buffer b, error_code& ec) = 0;
  virtual size_t WriteSome(asio::const_buffer b, error_code& ec) = 0;
  virtual int Fd() const = 0;
  // Wakes every call blocked on the connection; safe from any thread.
  void Shutdown() const { ::shutdown(Fd(), SHUT_RDWR); }

  // Writes all of `data`.
  error_code WriteAll(std::string_view data);

  // Beast's SyncReadStream and SyncWriteStream.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return ReadSome(b, ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) return WriteSome(b, ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Writes all of `data` to the socket `fd` (blocking or not, without
// SIGPIPE) on behalf of the peer of socket `hangUpFd`: while it waits for
// room it also watches that socket, and once its peer has hung up (closed
// it, or our own shutdown of it) it stops with `hungUp` set and the rest of
// `data` unwritten. A peer that only shut its sending side down has not hung
// up: what it sent before is still to be written. A shutdown of `fd` ends the
// wait as for any write.
error_code WriteAllFor(int fd, std::string_view data, int hangUpFd, bool& hungUp);

// A plain socket. Owns the descriptor. Writes never raise SIGPIPE.
class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  // `slot` is dropped right after the descriptor is closed: a listener's
  // count of open connections (see listener.hpp).
  FdConn(int fd, std::shared_ptr<void> slot) : fd_(fd), slot_(std::move(slot)) {}
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;
  size_t ReadSome(asio::mutable_buffer b, error_code& ec) override;
  size_t WriteSome(asio::const_buffer b, error_code& ec) override;
  int Fd() const override { return fd_; }
  // Gives the descriptor up to the caller, who closes it; -1 from then on.
  int Release();

 private:
  int fd_;
  std::shared_ptr<void> slot_;
};

// TLS over a connected TCP socket, as the client side. Owns the descriptor.
class TlsConn final : public Conn {
 public:
  TlsConn(std::shared_ptr<asio::ssl::context> ssl, int fd);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  size_t ReadSome(asio::mutable_buffer b, error_code& ec) override;
  size_t WriteSome(asio::const_buffer b, error_code& ec) override;
  int Fd() const override { return fd_; }

  // Sets the server name (names only, never addresses) and the check of the
  // peer's certificate against `host` (an address against the certificate's
  // IP entries), for the handshake that follows.
  error_code PrepareClient(const std::string& host);

  asio::io_context& ioc() { return ioc_; }
  asio::ssl::stream<asio::ip::tcp::socket>& stream() { return stream_; }

 private:
  std::shared_ptr<asio::ssl::context> ssl_;
  asio::io_context ioc_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  int fd_;
};

}  // namespace common::net
