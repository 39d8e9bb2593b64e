// The streams of hijacked connections (attach, exec).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "common/core/task_group.hpp"
#include "kavrin/docker/hijack.hpp"
#include "kavrin/docker/errors.hpp"

namespace kavrin {
namespace detail {

namespace net = boost::asio;
using boost::system::error_code;
using common::net::Conn;
using common::net::TlsConn;

namespace {

common::Error ClosedError() {
  return common::Error::New("use of closed network connection", common::ErrorKind::Closed);
}

// Common part of both stream kinds: the bytes that came with the answer,
// the closed flag, the cancellation, and the socket-level half-close and
// close (the same for plain and TLS connections).
class StreamBase : public HijackedStream {
 public:
  common::Error CloseWrite() override {
    if (closed_) return ClosedError();
    // For TLS as the engine's own client does: end the TCP direction without
    // a close_notify, which would end reading as well.
    if (::shutdown(sock_->Fd(), SHUT_WR) != 0) {
      return Failure(error_code(errno, boost::system::system_category()), "shutdown");
    }
    return {};
  }

  void Close() override {
    closed_ = true;
    sock_->Shutdown();
  }

 protected:
  // `sock` is the stream's connection, owned by the derived class.
  StreamBase(const Conn* sock, std::string leftover, common::ContextPtr ctx)
      : sock_(sock), leftover_(std::move(leftover)), ctx_(std::move(ctx)) {}

  // Copies from the header's leftover bytes; 0 when there are none left.
  size_t TakeLeftover(char* buf, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    size_t k = std::min(n, leftover_.size() - pos_);
    std::memcpy(buf, leftover_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // The error of a failed or ended call, in order of what ended it.
  common::Error Failure(const error_code& ec, const char* op) const {
    if (closed_) return ClosedError();
    if (ctx_->Done()) return ctx_->Err();
    return ConnectionError(op, ec);
  }

  const Conn* sock_;
  std::mutex mu_;  // guards pos_
  std::string leftover_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
  common::ContextPtr ctx_;
};

class FdStream final : public StreamBase {
 public:
  FdStream(std::unique_ptr<Conn> conn, std::string leftover, common::ContextPtr ctx,
           common::CancelRegistration reg)
      : StreamBase(conn.get(), std::move(leftover), std::move(ctx)), conn_(std::move(conn)),
        reg_(std::move(reg)) {}

  ~FdStream() override { reg_.Reset(); }

  common::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return ClosedError();
    if (n == 0) return size_t{0};
    if (size_t k = TakeLeftover(buf, n); k > 0) return k;
    error_code ec;
    size_t got = conn_->ReadSome(net::mutable_buffer(buf, n), ec);
    if (!ec) return got;
    if (ec == net::error::eof && !closed_ && !ctx_->Done()) return size_t{0};
    return Failure(ec, "read");
  }

  common::Error Write(std::string_view data) override {
    if (closed_) return ClosedError();
    if (auto ec = conn_->WriteAll(data)) return Failure(ec, "write");
    return {};
  }

  common::Error WriteFor(std::string_view data, int hangUpFd) override {
    if (closed_) return ClosedError();
    bool hungUp = false;
    if (auto ec = common::net::WriteAllFor(conn_->Fd(), data, hangUpFd, hungUp)) return Failure(ec, "write");
    if (hungUp) return HungUpError();
    return {};
  }

 private:
  std::unique_ptr<Conn> conn_;
  // Shuts the socket down on cancellation; reset before conn_ closes it.
  common::CancelRegistration reg_;
};

// OpenSSL must not be driven from two threads at once, but a console needs a
// read and a write in flight together. Asio's TLS stream allows one
// asynchronous read and one asynchronous write at a time when they run on one
// thread, so the stream gets an I/O thread and the blocking Read and Write
// hand their operation to it and wait for its completion.
class TlsStream final : public StreamBase {
 public:
  TlsStream(std::unique_ptr<TlsConn> conn, std::string leftover, common::ContextPtr ctx,
            common::CancelRegistration reg)
      : StreamBase(conn.get(), std::move(leftover), std::move(ctx)), conn_(std::move(conn)),
        work_(net::make_work_guard(conn_->ioc())), reg_(std::move(reg)) {}

  // The I/O thread; its error text when there is none to be had.
  std::string Start() { return common::StartThread(io_, "tls-stream", [this] { conn_->ioc().run(); }); }

  ~TlsStream() override {
    reg_.Reset();
    Close();
    work_.reset();
    // No caller is inside Read or Write any more: nothing waits for a
    // handler, so the remaining ones may be dropped.
    conn_->ioc().stop();
    if (io_.joinable()) io_.join();
  }

  common::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return ClosedError();
    if (n == 0) return size_t{0};
    if (size_t k = TakeLeftover(buf, n); k > 0) return k;
    if (reading_.exchange(true)) return common::Error::New("read already in progress");
    Completion c;
    net::post(conn_->ioc(), [this, buf, n, &c] {
      conn_->stream().async_read_some(net::mutable_buffer(buf, n),
                                      [&c](error_code ec, size_t k) { c.Done(ec, k); });
    });
    c.Wait();
    reading_ = false;
    if (!c.ec) return c.n;
    bool eof = c.ec == net::error::eof || c.ec == net::ssl::error::stream_truncated;
    if (eof && !closed_ && !ctx_->Done()) return size_t{0};
    return Failure(c.ec, "read");
  }

  common::Error Write(std::string_view data) override { return write(data, -1); }
  common::Error WriteFor(std::string_view data, int hangUpFd) override { return write(data, hangUpFd); }

 private:
  struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
    size_t n = 0;
    void Done(error_code e, size_t k) {
      std::lock_guard<std::mutex> g(mu);
      ec = e;
      n = k;
      done = true;
      cv.notify_all();
    }
    // The operation always completes: cancellation and Close shut the
    // socket down, which fails it.
    void Wait() {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [this] { return done; });
    }
  };

  // One write; with `hangUpFd` it is given up (the stream closed, as a
  // plain socket's write would leave it unusable as well) once that
  // socket's peer has hung up. The TLS write runs on the I/O thread, so the
  // waiting thread watches for the hang-up meanwhile: a short wait for the
  // completion, then a look at the socket.
  common::Error write(std::string_view data, int hangUpFd) {
    if (closed_) return ClosedError();
    if (writing_.exchange(true)) return common::Error::New("write already in progress");
    Completion c;
    net::post(conn_->ioc(), [this, data, &c] {
      net::async_write(conn_->stream(), net::const_buffer(data.data(), data.size()),
                       [&c](error_code ec, size_t k) { c.Done(ec, k); });
    });
    bool hungUp = false;
    if (hangUpFd >= 0) {
      std::unique_lock<std::mutex> l(c.mu);
      while (!c.cv.wait_for(l, std::chrono::milliseconds(50), [&] { return c.done; })) {
        // The whole connection's end, not the peer's half-close (as
        // common::net::WriteAllFor).
        pollfd p{hangUpFd, 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
          hungUp = true;
          break;
        }
      }
    }
    if (hungUp) Close();
    c.Wait();
    writing_ = false;
    if (hungUp) return HungUpError();
    if (c.ec) return Failure(c.ec, "write");
    return {};
  }

  std::unique_ptr<TlsConn> conn_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  common::CancelRegistration reg_;
  std::thread io_;
  std::atomic<bool> reading_{false}, writing_{false};
};

}  // namespace

common::Result<std::shared_ptr<HijackedStream>> MakeHijackedStream(std::unique_ptr<Conn> conn,
                                                                   std::string leftover, common::ContextPtr ctx,
                                                                   common::CancelRegistration reg) {
  if (auto* tls = dynamic_cast<TlsConn*>(conn.get())) {
    conn.release();
    auto stream = std::make_shared<TlsStream>(std::unique_ptr<TlsConn>(tls), std::move(leftover),
                                              std::move(ctx), std::move(reg));
    if (std::string err = stream->Start(); !err.empty()) return common::Error::New(err);
    return std::shared_ptr<HijackedStream>(std::move(stream));
  }
  return std::shared_ptr<HijackedStream>(
      std::make_shared<FdStream>(std::move(conn), std::move(leftover), std::move(ctx), std::move(reg)));
}

}  // namespace detail

common::Error HungUpError() { return common::Error::New("write: the peer hung up", common::ErrorKind::Closed); }
bool IsHungUp(const common::Error& err) {
  return err.Is(common::ErrorKind::Closed) && err.Message() == "write: the peer hung up";
}

namespace {

// A frame's payload is read in pieces of at most this many bytes.
constexpr size_t kFramePayloadStep = 64 * 1024;

// Reads exactly n bytes; false with no error at a clean end before the first.
common::Error ReadFull(HijackedStream& in, char* buf, size_t n, bool& eof_at_start) {
  size_t got = 0;
  eof_at_start = false;
  while (got < n) {
    auto r = in.Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) {
      if (got == 0) {
        eof_at_start = true;
        return {};
      }
      return common::Error::New("unexpected EOF");
    }
    got += *r;
  }
  return {};
}

}  // namespace

common::Error Demultiplex(HijackedStream& in,
                          const std::function<void(StdStream, std::string_view)>& out) {
  std::string payload;
  for (;;) {
    unsigned char hdr[8];
    bool eof = false;
    if (auto e = ReadFull(in, reinterpret_cast<char*>(hdr), sizeof hdr, eof)) return e;
    if (eof) return {};
    if (hdr[0] > 3) return common::Errorf("unrecognized input header: {}", hdr[0]);
    uint32_t len = (uint32_t{hdr[4]} << 24) | (uint32_t{hdr[5]} << 16) | (uint32_t{hdr[6]} << 8) |
                   uint32_t{hdr[7]};
    // The payload's room grows with the bytes that arrive, never ahead of
    // them: a header alone cannot make it take the 4 GiB its length can name.
    payload.clear();
    while (payload.size() < len) {
      const size_t at = payload.size();
      const size_t step = std::min<size_t>(len - at, kFramePayloadStep);
      payload.resize(at + step);
      if (auto e = ReadFull(in, payload.data() + at, step, eof)) return e;
      if (eof) return common::Error::New("unexpected EOF");
    }
    auto stream = static_cast<StdStream>(hdr[0]);
    if (stream == StdStream::SystemErr) {
      return common::Errorf("error from daemon in stream: {}", payload);
    }
    out(stream, payload);
  }
}

}  // namespace kavrin
