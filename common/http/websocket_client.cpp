#include "common/http/websocket_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/net/dial.hpp"
#include "common/text/errno_text.hpp"

namespace common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

Result<WebSocketURL> ParseWebSocketURL(std::string_view url) {
  WebSocketURL u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return Errorf("websocket: bad url {}: the scheme must be ws or wss", url);
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return Errorf("websocket: bad url {}: user information is not supported", url);
  }
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("websocket: bad url {}: unclosed [", url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Errorf("websocket: bad url {}", url);
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Errorf("websocket: bad url {}: no host", url);
  if (port.empty() && authority.ends_with(":")) return Errorf("websocket: bad url {}: empty port", url);
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                        std::stoi(std::string(port)) > 65535)) {
    return Errorf("websocket: bad url {}: invalid port", url);
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.host_header = std::string(authority);
  u.target = target.empty() ? "/" : target.starts_with("?") ? "/" + std::string(target) : std::string(target);
  return u;
}

// Everything Asio and Beast: the io_context that the owner runs, the
// WebSocket stream over a plain socket or over the TLS connection.
class WebSocketClient::Stream {
 public:
  using PlainWs = websocket::stream<tcp::socket>;
  using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>&>;

  // Plain: the socket takes the descriptor over.
  explicit Stream(int fd) : own_ioc_(std::make_unique<asio::io_context>()), ioc_(own_ioc_.get()) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    tcp::socket sock(*ioc_);
    error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      // The socket did not take the descriptor: closed here, once; the
      // handshake then fails on the empty socket.
      ::close(fd);
      fd = -1;
    }
    shut_.Take(fd);
    ws_ = std::make_unique<PlainWs>(std::move(sock));
    init();
  }
  explicit Stream(std::unique_ptr<net::TlsConn> tls)
      : tls_(std::move(tls)), ioc_(&tls_->ioc()) {
    shut_.Take(tls_->Fd());
    ws_ = std::make_unique<TlsWs>(tls_->stream());
    init();
  }

  ~Stream() {
    // Nothing of the owner's is in flight any more (the client has ended its
    // read); whatever Beast still has going ends once the socket is down.
    ShutdownSocket();
    guard_.reset();
    ioc_->restart();
    ioc_->run_for(std::chrono::seconds(2));
  }

  asio::io_context& ioc() { return *ioc_; }
  void ShutdownSocket() const { ::shutdown(shut_.fd, SHUT_RDWR); }
  // Why the connection could not be shut down from another thread; 0 when
  // it can.
  int ShutdownErrno() const { return shut_.fd >= 0 ? 0 : shut_.err; }

  template <class F>
  decltype(auto) With(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws_);
  }

  // Whether the stream is open; false from the first step of a closing
  // handshake on.
  bool IsOpen() { return With([](auto& ws) { return ws.is_open(); }); }

  beast::flat_buffer rbuf;
  std::atomic<bool> woken{false};
  std::atomic<bool> shut{false};  // Shutdown() was called

 private:
  void init() {
    guard_.emplace(ioc_->get_executor());
    With([](auto& ws) {
      // Beast's own time limits stay off: the owner's calls keep their own.
      ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    });
  }

  // Beast's teardown ends a closing handshake with close() on the socket's
  // own number, while Shutdown, the context's callback and the destructors
  // may still shut the connection down afterwards. They use a second
  // descriptor of the same socket, closed after everything else here, so
  // the number they shut down can never have been given to another file.
  struct ShutdownFd {
    int fd = -1;
    int err = 0;  // why there is none
    void Take(int sock) {
      fd = sock < 0 ? -1 : ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) err = sock < 0 ? EBADF : errno;
    }
    ShutdownFd() = default;
    ShutdownFd(const ShutdownFd&) = delete;
    ShutdownFd& operator=(const ShutdownFd&) = delete;
    ~ShutdownFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  ShutdownFd shut_;  // declared first: closed last

  // The io_context outlives the stream that uses it.
  std::unique_ptr<net::TlsConn> tls_;
  std::unique_ptr<asio::io_context> own_ioc_;
  asio::io_context* ioc_;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

namespace {

Error closedError() { return Error::New("use of closed network connection", ErrorKind::Closed); }

Error timeoutError(const std::string& what) {
  return Error::New(what + ": i/o timeout", ErrorKind::Timeout);
}

// A text no longer than Beast's fixed-size fields take.
std::string_view cut(std::string_view s, size_t n) { return s.substr(0, std::min(s.size(), n)); }

}  // namespace

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Dial(const ContextPtr& ctx,
                                                               std::string_view url,
                                                               const WebSocketDialOptions& options) {
  auto u = ParseWebSocketURL(url);
  if (!u) return u.error();
  if (ctx->Done()) return ctx->Err();
  auto deadline = Clock::now() + options.handshake_timeout;
  auto tcp = net::DialTcp(*ctx, u->host, u->port, deadline);
  if (!tcp) return tcp.error();

  std::unique_ptr<WebSocketClient> c(new WebSocketClient());
  c->url_ = std::string(url);
  c->ctx_ = ctx;
  c->write_timeout_ = options.write_timeout;
  std::string peer = u->host_header;
  if (u->tls) {
    auto ssl = net::NewTlsClientContext();
    if (!ssl) return ssl.error();
    auto tls = net::ClientHandshake(*ctx, *ssl, std::move(tcp.value()), u->host, deadline);
    if (!tls) {
      if (ctx->Done()) return ctx->Err();
      return Wrapf(tls.error(), "tls handshake with {}: {}", peer, tls.error().Message());
    }
    c->s_ = std::make_unique<Stream>(std::move(tls.value()));
  } else {
    c->s_ = std::make_unique<Stream>(tcp.value()->Release());
  }
  Stream* s = c->s_.get();
  // Without its second descriptor nothing could wake the connection's waits.
  if (int err = s->ShutdownErrno()) return Errorf("websocket: dial {}: {}", peer, text::ErrnoText(err));
  c->wake_ = ctx->OnCancel([s] { s->ShutdownSocket(); });

  bool done = false;
  error_code ec;
  websocket::response_type res;
  s->With([&](auto& ws) {
    ws.async_handshake(res, u->host_header, u->target, [&](const error_code& e) {
      ec = e;
      done = true;
    });
  });
  if (!c->runUntil(done, deadline)) {
    s->ShutdownSocket();
    c->runUntil(done, std::nullopt);
    if (ctx->Done()) return ctx->Err();
    return timeoutError("websocket handshake with " + peer);
  }
  if (ctx->Done()) return ctx->Err();
  if (ec == websocket::error::upgrade_declined) {
    return Errorf("websocket: bad handshake (status {})", res.result_int());
  }
  if (ec) return Errorf("websocket handshake with {}: {}", peer, net::SystemText(ec));
  c->startRead();
  return c;
}

WebSocketClient::~WebSocketClient() {
  // The callback may still be running; once it is gone, the stream can go.
  wake_.Reset();
  if (!s_) return;
  // Between the owner's calls only the read can be in flight: end it here,
  // while the state its handler writes is still there.
  s_->ShutdownSocket();
  while (reading_) s_->ioc().run_one();
}

bool WebSocketClient::runUntil(const bool& done, std::optional<Clock::time_point> deadline) {
  auto& ioc = s_->ioc();
  while (!done) {
    if (!deadline) {
      ioc.run_one();
      continue;
    }
    if (Clock::now() >= *deadline) {
      ioc.poll();
      return done;
    }
    ioc.run_one_until(*deadline);
  }
  return true;
}

Error WebSocketClient::failure(const char* op, const error_code& ec) const {
  if (ctx_->Done()) return ctx_->Err();
  if (s_->shut) return closedError();
  // A closing handshake cut at its limit after the server's close ends as
  // that close (a TLS teardown cut short fails on its own).
  const bool serverClosed =
      closing_cut_ && s_->With([](auto& ws) { return ws.reason().code != websocket::close_code::none; });
  if (ec == websocket::error::closed || serverClosed) {
    websocket::close_reason r = s_->With([](auto& ws) { return ws.reason(); });
    std::string text = fmt::format("websocket: close {}", static_cast<unsigned>(r.code));
    if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
    return Error::New(text, ErrorKind::Closed);
  }
  return Errorf("{}: {}", op, net::SystemText(ec));
}

void WebSocketClient::startRead() {
  if (reading_ || msg_ || read_err_) return;
  reading_ = true;
  s_->With([this](auto& ws) {
    ws.async_read(s_->rbuf, [this, &ws](const error_code& ec, size_t) {
      reading_ = false;
      if (ec) {
        read_err_ = failure("read", ec);
        return;
      }
      msg_ = WebSocketMessage{!ws.got_text(), beast::buffers_to_string(s_->rbuf.data())};
      s_->rbuf.consume(s_->rbuf.size());
    });
  });
}

std::optional<Clock::time_point> WebSocketClient::limitClosing(std::optional<Clock::time_point> deadline) {
  if (!reading_ || closing_cut_) return deadline;
  // Beast answers the server's close, or a frame it refuses, with a close
  // and then waits for the server to end the connection (TLS: for its
  // close_notify), with no limit of its own.
  if (!closing_until_) {
    if (s_->IsOpen()) return deadline;
    closing_until_ = Clock::now() + write_timeout_;
  }
  if (Clock::now() >= *closing_until_) {
    closing_cut_ = true;
    s_->ShutdownSocket();
    return deadline;
  }
  return deadline && *deadline < *closing_until_ ? deadline : closing_until_;
}

Result<std::optional<WebSocketMessage>> WebSocketClient::Read(std::optional<Clock::duration> wait) {
  startRead();
  std::optional<Clock::time_point> deadline;
  if (wait) deadline = Clock::now() + *wait;
  auto& ioc = s_->ioc();
  while (!msg_ && !read_err_) {
    if (s_->woken.exchange(false)) return std::optional<WebSocketMessage>();
    const auto until = limitClosing(deadline);
    if (!until) {
      ioc.run_one();
    } else if (Clock::now() < *until) {
      ioc.run_one_until(*until);
    } else if (until != deadline) {
      continue;  // the closing limit: the socket is shut down next
    } else {
      ioc.poll();
      if (!msg_ && !read_err_) return std::optional<WebSocketMessage>();
    }
  }
  if (msg_) {
    std::optional<WebSocketMessage> m = std::move(msg_);
    msg_.reset();
    startRead();
    return m;
  }
  return read_err_;
}

Error WebSocketClient::finishWrite(const char* op, bool& done, const error_code& ec) {
  if (!runUntil(done, Clock::now() + write_timeout_)) {
    // A message cut in the middle leaves nothing more to send on this connection.
    s_->ShutdownSocket();
    runUntil(done, std::nullopt);
    write_err_ = ctx_->Done() ? ctx_->Err() : timeoutError(op);
    return write_err_;
  }
  if (ec) write_err_ = failure(op, ec);
  return write_err_;
}

Error WebSocketClient::write(bool binary, std::string_view data) {
  if (closed_) return closedError();
  if (write_err_) return write_err_;
  bool done = false;
  error_code ec;
  s_->With([&](auto& ws) {
    ws.binary(binary);
    ws.async_write(asio::const_buffer(data.data(), data.size()), [&](const error_code& e, size_t) {
      ec = e;
      done = true;
    });
  });
  return finishWrite("write", done, ec);
}

Error WebSocketClient::WriteText(std::string_view data) { return write(false, data); }
Error WebSocketClient::WriteBinary(std::string_view data) { return write(true, data); }

Error WebSocketClient::Ping(std::string_view payload) {
  if (closed_) return closedError();
  if (write_err_) return write_err_;
  bool done = false;
  error_code ec;
  std::string_view part = cut(payload, websocket::ping_data::static_capacity);
  websocket::ping_data p(part.data(), part.size());
  s_->With([&](auto& ws) {
    ws.async_ping(p, [&](const error_code& e) {
      ec = e;
      done = true;
    });
  });
  return finishWrite("ping", done, ec);
}

Error WebSocketClient::Close(uint16_t code, std::string_view reason) {
  if (closed_) return closedError();
  closed_ = true;
  Error err = write_err_;
  if (!err) {
    bool done = false;
    error_code ec;
    websocket::close_reason r;
    r.code = code;
    std::string_view text = cut(reason, websocket::reason_string::static_capacity);
    r.reason.assign(text.data(), text.size());
    s_->With([&](auto& ws) {
      ws.async_close(r, [&](const error_code& e) {
        ec = e;
        done = true;
      });
    });
    err = finishWrite("close", done, ec);
  }
  s_->ShutdownSocket();
  // Let the read in flight see the end, so nothing runs after this.
  while (reading_) s_->ioc().run_one();
  read_err_ = closedError();
  write_err_ = closedError();
  return err;
}

void WebSocketClient::Wake() {
  s_->woken = true;
  asio::post(s_->ioc(), [] {});
}

void WebSocketClient::Shutdown() {
  s_->shut = true;
  s_->ShutdownSocket();
}

}  // namespace common::http
