// Connections to the engine, internal to the engine client. A Conn is a
// byte stream that Beast's synchronous HTTP functions can use (read_some and
// write_some over buffer sequences) and whose socket can be shut down from
// another thread to wake a blocked call.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/core/context.hpp"
#include "kavrin/docker/client.hpp"

namespace kavrin::detail {

namespace net = boost::asio;
using boost::system::error_code;

class Conn {
 public:
  virtual ~Conn() = default;
  // One read or write of at most the buffer's size; eof at the end.
  virtual size_t ReadSome(net::mutable_buffer b, error_code& ec) = 0;
  virtual size_t WriteSome(net::const_buffer b, error_code& ec) = 0;
  virtual int Fd() const = 0;
  // Wakes every call blocked on the connection; safe from any thread.
  void Shutdown() const { ::shutdown(Fd(), SHUT_RDWR); }

  // Beast's SyncReadStream and SyncWriteStream.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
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
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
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

  // Writes all of `data`.
  error_code WriteAll(std::string_view data);
};

// A plain socket (UNIX or TCP). Owns the descriptor.
class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override;
  size_t ReadSome(net::mutable_buffer b, error_code& ec) override;
  size_t WriteSome(net::const_buffer b, error_code& ec) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// TLS over a TCP socket, with an io_context of its own so that a hijacked
// stream can run it on a thread of its own.
class TlsConn final : public Conn {
 public:
  TlsConn(std::shared_ptr<net::ssl::context> ssl, int fd);
  // Sets the server name and host name check, then shakes hands.
  error_code Handshake(const std::string& host);
  size_t ReadSome(net::mutable_buffer b, error_code& ec) override;
  size_t WriteSome(net::const_buffer b, error_code& ec) override;
  int Fd() const override { return fd_; }

  net::io_context& ioc() { return ioc_; }
  net::ssl::stream<net::ip::tcp::socket>& stream() { return stream_; }

 private:
  std::shared_ptr<net::ssl::context> ssl_;
  net::io_context ioc_;
  net::ssl::stream<net::ip::tcp::socket> stream_;
  int fd_;
};

// The stream of a hijacked connection; `leftover` holds the bytes that came
// with the answer's header. `reg` (already registered by the caller to shut
// the socket down on cancellation) is kept for the stream's life.
std::shared_ptr<HijackedStream> MakeHijackedStream(std::unique_ptr<Conn> conn,
                                                   std::string leftover, common::ContextPtr ctx,
                                                   common::CancelRegistration reg);

}  // namespace kavrin::detail
