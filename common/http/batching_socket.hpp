// The TCP socket under a WebSocket that its owner runs asynchronously on an
// io_context and writes many small messages to (the live feed): writes are
// gathered. A write completes as soon as its bytes are copied into the
// socket's outbox, while fewer than kOutboxLimit bytes wait there; the
// outbox goes to the socket one asynchronous write at a time, so that
// everything written meanwhile (many WebSocket messages, and Beast's own
// pongs and close, in the order they were written) leaves in one system
// call. Past the limit a write completes once the outbox has gone below it
// again, which holds its writer back as a full socket would.
//
// The writes that complete at once complete together: one handler on the
// executor runs their handlers in order, and also those of the writes they
// start. So a writer that writes message after message from its handlers
// writes up to the limit in one turn of the loop, not one message per turn
// behind everything else the loop has queued meanwhile.
//
// Reads go straight to the socket. Everything runs on the socket's
// executor, one thread: the owner's operations and their handlers. While
// the outbox is being written the owner must stay alive: SetOwner gives the
// reference that an outbox write holds until it ends.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace common::http {

class BatchingSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  using error_code = boost::system::error_code;

  // Bytes that may wait in the outbox before a write waits for room.
  static constexpr size_t kOutboxLimit = 64 * 1024;

  explicit BatchingSocket(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  BatchingSocket(const BatchingSocket&) = delete;
  BatchingSocket& operator=(const BatchingSocket&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  next_layer_type& next_layer() { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_; }

  // What an outbox write keeps alive until it ends (the object that holds
  // this socket).
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& b, Handler&& h) {
    return sock_.async_read_some(b, std::forward<Handler>(h));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& b, Handler&& h) {
    return boost::asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (failed_) {
            complete(std::move(handler), failed_, 0);
            return;
          }
          const size_t n = boost::asio::buffer_size(buffers);
          const size_t at = outbox_.size();
          outbox_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(outbox_.data() + at, n), buffers);
          flush();
          if (outbox_.size() < kOutboxLimit) {
            complete(std::move(handler), error_code(), n);
          } else {
            // Completed when the outbox has gone below the limit (or failed).
            roomWaiter_.emplace(std::move(handler));
            roomWaiterBytes_ = n;
          }
        },
        h, b);
  }

  // Synchronous use is for the handshake only, before any asynchronous
  // write: straight to the socket.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& b) {
    return sock_.read_some(b);
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& b, error_code& ec) {
    return sock_.read_some(b, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& b) {
    return sock_.write_some(b);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& b, error_code& ec) {
    return sock_.write_some(b, ec);
  }

  // Runs at the start of every teardown of the WebSocket (the closing
  // handshakes, its own and the peer's, and Beast's close after a protocol
  // error), on the executor: so that its owner can put a time limit on it.
  void OnTeardown(std::function<void()> f) { onTeardown_ = std::move(f); }

  // The WebSocket's end (Beast's close and its failures): once what waits
  // in the outbox has been written, our end of the stream is sent and the
  // peer's read up to its end. Unlike Beast's own teardown of a TCP socket
  // this does not close the socket: its descriptor stays open as long as
  // this object, so that its number cannot go to another file while the
  // owner may still shut the connection down or poll it by that number.
  // There is no synchronous teardown: synchronous use ends with the
  // handshake.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, BatchingSocket& s, Handler&& h) {
    if (s.onTeardown_) s.onTeardown_();
    s.whenFlushed([&s, role, h = std::forward<Handler>(h)]() mutable {
      error_code ec;
      if (role == boost::beast::role_type::server) s.sock_.shutdown(boost::asio::socket_base::shutdown_send, ec);
      if (ec) {
        std::move(h)(ec);
        return;
      }
      s.readToEnd(role, std::move(h));
    });
  }

 private:
  using WriteHandler = boost::asio::any_completion_handler<void(error_code, size_t)>;
  struct Completed {
    WriteHandler handler;
    error_code ec;
    size_t n = 0;
  };
  // Handlers that one completing turn runs at most, before it leaves the
  // loop to the others and goes on in a turn of its own.
  static constexpr size_t kCompletionsPerTurn = 256;

  // A write that has completed: its handler runs in the completing turn,
  // never inside the call that started the write.
  void complete(WriteHandler handler, error_code ec, size_t n) {
    completed_.push_back({std::move(handler), ec, n});
    if (!completing_) postCompleted();
  }

  // The completing turn, queued on the executor once.
  void postCompleted() {
    if (completionPosted_) return;
    completionPosted_ = true;
    boost::asio::post(sock_.get_executor(), [this, keep = owner_.lock()] { runCompleted(); });
  }

  void runCompleted() {
    completionPosted_ = false;
    completing_ = true;
    for (size_t i = 0; i < kCompletionsPerTurn && !completed_.empty(); ++i) {
      Completed c = std::move(completed_.front());
      completed_.pop_front();
      std::move(c.handler)(c.ec, c.n);
    }
    completing_ = false;
    if (!completed_.empty()) postCompleted();
  }

  void flush() {
    if (writing_ || outbox_.empty() || failed_) return;
    writing_ = true;
    inflight_.swap(outbox_);
    boost::asio::async_write(sock_, boost::asio::buffer(inflight_),
                             [this, keep = owner_.lock()](const error_code& ec, size_t) { written(ec); });
  }

  void written(const error_code& ec) {
    writing_ = false;
    inflight_.clear();
    if (inflight_.capacity() > 4 * kOutboxLimit) std::string().swap(inflight_);
    if (ec) failed_ = ec;
    // What gathered meanwhile goes out at once, then a waiting write has
    // its room.
    flush();
    if (roomWaiter_ && (failed_ || outbox_.size() < kOutboxLimit)) {
      auto handler = std::move(*roomWaiter_);
      roomWaiter_.reset();
      std::move(handler)(failed_, failed_ ? 0 : roomWaiterBytes_);
    }
    if (!writing_ && flushed_) {
      auto then = std::move(*flushed_);
      flushed_.reset();
      std::move(then)();
    }
  }

  // The rest of an asynchronous teardown: reads and drops what the peer
  // still sends, up to its end.
  template <class Handler>
  void readToEnd(boost::beast::role_type role, Handler h) {
    auto buf = std::make_unique<std::array<char, 2048>>();
    auto* at = buf.get();
    sock_.async_read_some(boost::asio::buffer(*at), [this, role, buf = std::move(buf), h = std::move(h)](
                                                        error_code ec, size_t n) mutable {
      if (!ec && n > 0) {
        readToEnd(role, std::move(h));
        return;
      }
      // The peer's end has been read; a client's own end goes after it.
      if (ec == boost::asio::error::eof) ec = {};
      if (!ec && role == boost::beast::role_type::client) sock_.shutdown(boost::asio::socket_base::shutdown_send, ec);
      std::move(h)(ec);
    });
  }

  // Runs `then` once nothing waits in the outbox (at once when nothing does).
  template <class Then>
  void whenFlushed(Then&& then) {
    if (!writing_ && (outbox_.empty() || failed_)) {
      boost::asio::post(sock_.get_executor(), std::forward<Then>(then));
      return;
    }
    flushed_.emplace(std::forward<Then>(then));
  }

  boost::asio::ip::tcp::socket sock_;
  std::weak_ptr<void> owner_;
  std::string outbox_;    // written to the outbox, not yet to the socket
  std::string inflight_;  // being written to the socket
  bool writing_ = false;
  error_code failed_;  // the socket's write failed: every later write fails with it
  std::deque<Completed> completed_;  // completed writes whose handlers have not run
  bool completing_ = false;          // runCompleted is running them
  bool completionPosted_ = false;    // a runCompleted is on the executor
  std::optional<WriteHandler> roomWaiter_;
  size_t roomWaiterBytes_ = 0;
  std::optional<boost::asio::any_completion_handler<void()>> flushed_;
  std::function<void()> onTeardown_;
};

}  // namespace common::http
