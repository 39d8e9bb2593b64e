#include "common/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace common::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

bool StatusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Error SysError(std::string_view what, const boost::system::error_code& ec) {
  return Error::New(fmt::format("{}: {}", what, ec.message()));
}

enum class Phase { Idle, Active, Hijacked };

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  Phase phase = Phase::Idle;  // guarded by State::mu
  ContextPtr req_ctx;         // the request in progress; guarded by State::mu
};

}  // namespace

struct Server::State {
  explicit State(Handler h) : handler(std::move(h)) {}

  Handler handler;
  std::function<void(std::string_view)> error_log;
  net::io_context ioc;

  // Touched by Listen and Serve only, which the caller runs one after the other.
  std::optional<tcp::acceptor> acceptor;

  // Cancelled when the shutdown starts: wakes the accept loop and the idle
  // keep-alive connections, which poll its wake descriptor.
  ContextPtr accept_ctx = Context::WithCancel(Context::Background());
  // Cancelled when the connections are forced closed: every connection's
  // context is a child, and its callback shuts the socket down.
  ContextPtr force_ctx = Context::WithCancel(Context::Background());

  std::atomic<bool> shutting_down{false};
  std::atomic<int> port{0};

  std::mutex mu;
  std::condition_variable cv;
  std::string address;                            // guarded by mu
  bool serving = false;                           // guarded by mu
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu
  size_t threads = 0;                             // connection threads alive; guarded by mu
  uint64_t next_id = 1;                           // guarded by mu
  std::atomic<size_t> max_conns{Server::kMaxConnections};
  // Abandon() gave up on the connection threads still running: the
  // destructor no longer waits for them. Guarded by mu.
  bool abandoned = false;

  // The watcher that notices clients going away while their request runs.
  std::once_flag monitor_once;
  std::thread monitor;
  int epoll_fd = -1;
  int monitor_stop_fd = -1;

  // The last owner stops the watcher: abandoned connection threads (which
  // hold the state) may still use it until they end.
  ~State() { StopMonitor(); }

  // Waits until fewer than max_conns connection threads run; false once the
  // shutdown has begun.
  bool WaitForConnectionSlot() {
    std::unique_lock<std::mutex> lock(mu);
    while (threads >= max_conns) {
      if (accept_ctx->Done()) return false;
      // A connection's end notifies cv; the shutdown is noticed on the next round.
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return !accept_ctx->Done();
  }

  void Log(std::string_view line) {
    if (error_log) {
      error_log(line);
    } else {
      std::string l = std::string(line) + "\n";
      std::fwrite(l.data(), 1, l.size(), stderr);
    }
  }

  void StartMonitor() {
    std::call_once(monitor_once, [this] {
      epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
      monitor_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (epoll_fd < 0 || monitor_stop_fd < 0) return;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;  // connection ids start at 1
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, monitor_stop_fd, &ev);
      monitor = std::thread([this] { RunMonitor(); });
    });
  }

  void RunMonitor() {
    pthread_setname_np(pthread_self(), "http-monitor");
    epoll_event evs[32];
    while (true) {
      int n = ::epoll_wait(epoll_fd, evs, 32, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) return;
        ContextPtr ctx;
        {
          std::lock_guard<std::mutex> g(mu);
          auto it = conns.find(id);
          if (it != conns.end()) ctx = it->second->req_ctx;
        }
        if (ctx) ctx->Cancel();
      }
    }
  }

  void StopMonitor() {
    if (monitor.joinable()) {
      uint64_t one = 1;
      (void)!::write(monitor_stop_fd, &one, sizeof one);
      monitor.join();
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (monitor_stop_fd >= 0) ::close(monitor_stop_fd);
    epoll_fd = monitor_stop_fd = -1;
  }

  // Watches for the peer's end of stream (EPOLLRDHUP) while a handler runs;
  // pipelined bytes (EPOLLIN) are deliberately not watched.
  void Watch(const Conn& c) {
    if (epoll_fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
  }
  void Unwatch(const Conn& c) {
    if (epoll_fd < 0) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  bool AnyActive() {
    for (auto& [id, c] : conns) {
      if (c->phase == Phase::Active) return true;
    }
    return false;
  }

  void ForceClose() {
    force_ctx->Cancel();
  }

  class ConnLoop;
  void ServeConn(std::shared_ptr<Conn> conn, tcp::socket sock);
};

namespace {

// The answer of one request on the wire.
class ConnSink : public ResponseWriter::Sink {
 public:
  ConnSink(tcp::socket& sock, beast::flat_buffer& buf, unsigned version, bool head, bool keep_alive,
           const std::atomic<bool>& shutting_down)
      : sock_(sock), buf_(buf), version_(version), head_(head), keep_alive_(keep_alive),
        shutting_down_(shutting_down) {}

  Error SendHeader(int status, const Fields& header, std::optional<uint64_t> complete_length) override {
    bhttp::response<bhttp::empty_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(status));
    std::string_view reason = StatusText(status);
    res.reason(reason.empty() ? fmt::format("status code {}", status) : std::string(reason));
    for (const auto& f : header) res.insert(f.name_string(), f.value());
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, FormatHttpDate(std::time(nullptr)));
    res.erase(bhttp::field::transfer_encoding);
    body_allowed_ = StatusAllowsBody(status);
    bool close = !keep_alive_ || shutting_down_.load();
    auto conn_it = res.find(bhttp::field::connection);
    if (conn_it != res.end() && beast::iequals(conn_it->value(), "close")) close = true;
    if (body_allowed_) {
      auto cl = res.find(bhttp::field::content_length);
      if (cl != res.end()) {
        uint64_t n = 0;
        auto v = cl->value();
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size()) {
          declared_ = n;
        } else {
          res.erase(bhttp::field::content_length);
        }
      }
      if (!declared_) {
        if (complete_length) {
          res.set(bhttp::field::content_length, std::to_string(*complete_length));
          declared_ = complete_length;
        } else if (version_ >= 11) {
          res.set(bhttp::field::transfer_encoding, "chunked");
          chunked_ = true;
        } else {
          // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
          close = true;
        }
      }
    } else if (status < 200 || status == 204) {
      res.erase(bhttp::field::content_length);
    }
    close_after_ = close;
    res.keep_alive(!close);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    boost::system::error_code ec;
    bhttp::write_header(sock_, sr, ec);
    return Failed("write", ec);
  }

  Error SendBody(std::string_view data) override {
    if (head_ || !body_allowed_ || data.empty()) return {};
    boost::system::error_code ec;
    if (chunked_) {
      net::write(sock_, bhttp::make_chunk(net::buffer(data.data(), data.size())), ec);
    } else {
      net::write(sock_, net::buffer(data.data(), data.size()), ec);
    }
    sent_ += data.size();
    return Failed("write", ec);
  }

  Error Finish() override {
    if (head_ || !body_allowed_) return {};
    if (chunked_) {
      boost::system::error_code ec;
      net::write(sock_, bhttp::make_chunk_last(), ec);
      return Failed("write", ec);
    }
    // A body shorter than its declared length leaves the client waiting for
    // the rest: the connection cannot be reused.
    if (declared_ && sent_ < *declared_) close_after_ = true;
    return {};
  }

  Result<Hijacked> Hijack() override {
    if (hijacked_) return Error::New("http: connection has been hijacked", ErrorKind::Closed);
    std::string buffered = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    hijacked_ = true;
    if (on_hijack) on_hijack();
    return Hijacked{std::move(sock_), std::move(buffered)};
  }

  bool CloseAfter() const { return close_after_; }
  bool IsHijacked() const { return hijacked_; }

  // Runs before the socket changes hands, on the handler's thread.
  std::function<void()> on_hijack;

 private:
  Error Failed(std::string_view what, const boost::system::error_code& ec) {
    if (!ec) return {};
    close_after_ = true;
    return Error::New(fmt::format("{} tcp: {}", what, ec.message()), ErrorKind::Closed);
  }

  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  unsigned version_;
  bool head_;
  bool keep_alive_;
  const std::atomic<bool>& shutting_down_;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  std::optional<uint64_t> declared_;
  uint64_t sent_ = 0;
};

// Answers that the server gives before any handler runs; the connection is
// closed afterwards.
void WriteEarlyAnswer(tcp::socket& sock, int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  if (!text.empty()) body = std::string(text);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  boost::system::error_code ec;
  net::write(sock, net::buffer(out), ec);
}

}  // namespace

// One connection's thread: a loop of requests, each taken through the
// steps below. Returning false from a step ends the connection.
class Server::State::ConnLoop {
 public:
  ConnLoop(State& st, std::shared_ptr<Conn> conn, tcp::socket sock)
      : st_(st), conn_(std::move(conn)), sock_(std::move(sock)), ctx_(Context::WithCancel(st.force_ctx)) {
    boost::system::error_code ec;
    if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = FormatEndpoint(ep);
    // Forcing the connection closed wakes whatever this thread is blocked on.
    // The socket itself is only ever closed here, by this thread.
    int fd = conn_->fd;
    wake_ = ctx_->OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  }

  void Run() {
    while (awaitRequest()) {
      bhttp::request_parser<bhttp::string_body> parser;
      if (!readMessage(parser)) break;
      std::optional<Incoming> in = buildRequest(parser.get());
      if (!in) break;
      if (!serve(*in)) break;
      markIdle();
    }
    finish();
  }

 private:
  // A parsed request and what its answer depends on.
  struct Incoming {
    Request r;
    unsigned version = 11;
    bool keep_alive = true;
    bool head = false;
    bool options_star = false;  // "OPTIONS *": answered by the server itself
  };

  // Idle: waits for the next request (unless one is buffered already), or
  // for the shutdown to close the connection; then marks it active.
  bool awaitRequest() {
    if (buf_.size() == 0 && WaitFd(*st_.accept_ctx, conn_->fd, POLLIN) != WaitResult::Ready) return false;
    std::lock_guard<std::mutex> g(st_.mu);
    if (st_.shutting_down.load()) return false;
    conn_->phase = Phase::Active;
    return true;
  }

  // Reads the header and the body, giving the early answers: 431 and 413
  // for the limits, 400 for a malformed request, 417 for an expectation
  // other than 100-continue (which gets its interim answer here).
  bool readMessage(bhttp::request_parser<bhttp::string_body>& parser) {
    boost::system::error_code ec;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    bhttp::read_header(sock_, buf_, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteEarlyAnswer(sock_, 431, "");
      } else if (ec == bhttp::error::body_limit) {
        WriteEarlyAnswer(sock_, 413, "");
      } else if (ec != bhttp::error::end_of_stream && ec != net::error::eof && !ctx_->Done() &&
                 ec != net::error::connection_reset && ec != bhttp::error::partial_message) {
        WriteEarlyAnswer(sock_, 400, "");
      }
      return false;
    }
    auto& hdr = parser.get();
    if (parser.content_length() && *parser.content_length() > kMaxBodyBytes) {
      WriteEarlyAnswer(sock_, 413, "");
      return false;
    }
    auto expect = hdr.find(bhttp::field::expect);
    if (expect != hdr.end() && hdr.version() >= 11) {
      if (!beast::iequals(expect->value(), "100-continue")) {
        WriteEarlyAnswer(sock_, 417, "");
        return false;
      }
      if (!parser.is_done()) {
        net::write(sock_, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) return false;
      }
    }
    if (!parser.is_done()) {
      bhttp::read(sock_, buf_, parser, ec);
      if (ec) {
        if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
          // Past the body's bound, or a line of its framing past the
          // buffer's.
          WriteEarlyAnswer(sock_, 413, "");
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && !ctx_->Done()) {
          // A malformed body framing (a chunk size that is no number or
          // overflows, say) is the client's error like a malformed header.
          WriteEarlyAnswer(sock_, 400, "");
        }
        return false;
      }
    }
    return true;
  }

  // The handler's Request from the message: the target split into path and
  // query (an absolute-form target gives the host), the headers, the body.
  // A target that is not a path, or an HTTP/1.1 request without Host, gets
  // 400.
  std::optional<Incoming> buildRequest(bhttp::request<bhttp::string_body>& msg) {
    Incoming in;
    Request& r = in.r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    r.remote_addr = remote_;
    std::string_view path_and_query = r.target;
    std::string authority;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (path_and_query.size() > scheme.size() &&
          beast::iequals(path_and_query.substr(0, scheme.size()), scheme)) {
        std::string_view rest = path_and_query.substr(scheme.size());
        size_t slash = rest.find('/');
        authority = std::string(rest.substr(0, slash));
        path_and_query = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        break;
      }
    }
    in.options_star = r.target == "*" && r.method == "OPTIONS";
    if (!in.options_star && (path_and_query.empty() || path_and_query.front() != '/')) {
      WriteEarlyAnswer(sock_, 400, "");
      return std::nullopt;
    }
    if (size_t hash = path_and_query.find('#'); hash != std::string_view::npos) {
      path_and_query = path_and_query.substr(0, hash);
    }
    size_t q = path_and_query.find('?');
    r.raw_path = std::string(path_and_query.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(path_and_query.substr(q + 1));
    r.route_path = r.raw_path;
    for (const auto& f : msg.base()) r.headers.insert(f.name_string(), f.value());
    r.host = authority.empty() ? r.Header("Host") : authority;
    if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) {
      WriteEarlyAnswer(sock_, 400, "400 Bad Request: missing required Host header");
      return std::nullopt;
    }
    r.body = std::move(msg.body());
    in.version = msg.version();
    in.keep_alive = msg.keep_alive();
    in.head = r.method == "HEAD";
    return in;
  }

  // Runs the handler with the request's own context, watched for the client
  // going away; then the bookkeeping. True when the connection takes
  // another request.
  bool serve(Incoming& in) {
    ContextPtr req_ctx = Context::WithCancel(ctx_);
    in.r.ctx = req_ctx;
    {
      std::lock_guard<std::mutex> g(st_.mu);
      conn_->req_ctx = req_ctx;
    }
    st_.Watch(*conn_);

    ConnSink sink(sock_, buf_, in.version, in.head, in.keep_alive, st_.shutting_down);
    sink.on_hijack = [this, &req_ctx] { handOver(*req_ctx); };
    ResponseWriter w(sink, in.head);
    bool aborted = !callHandler(w, in);

    if (!hijacked_) st_.Unwatch(*conn_);
    req_ctx->Cancel();
    {
      std::lock_guard<std::mutex> g(st_.mu);
      conn_->req_ctx.reset();
    }
    if (hijacked_ || aborted) return false;
    return !w.Finish() && !sink.CloseAfter();
  }

  // The hijack hand-off, on the handler's thread before the socket changes
  // hands: from here the handler owns the socket, and nothing of ours may
  // touch its descriptor again, since its number can be reused once it is
  // closed.
  void handOver(Context& req_ctx) {
    st_.Unwatch(*conn_);
    wake_.Reset();
    hijacked_ = true;
    {
      std::lock_guard<std::mutex> g(st_.mu);
      conn_->phase = Phase::Hijacked;
      st_.cv.notify_all();
    }
    // A shutdown that began before the take-over missed this connection.
    if (st_.shutting_down.load()) req_ctx.Cancel();
  }

  // False when the handler aborted or threw (logged as a panic, as the
  // peers' own servers word it).
  bool callHandler(ResponseWriter& w, Incoming& in) {
    try {
      if (in.options_star) {
        w.Header().set(bhttp::field::content_length, "0");
      } else {
        st_.handler(w, in.r);
      }
      return true;
    } catch (const AbortHandler&) {
    } catch (const std::exception& e) {
      st_.Log(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    } catch (...) {
      st_.Log(fmt::format("http: panic serving {}: unknown exception", remote_));
    }
    return false;
  }

  void markIdle() {
    std::lock_guard<std::mutex> g(st_.mu);
    conn_->phase = Phase::Idle;
    st_.cv.notify_all();
  }

  // Closes the socket unless a handler took it, and leaves the server's
  // count of connections.
  void finish() {
    wake_.Reset();
    if (!hijacked_ && sock_.is_open()) {
      boost::system::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
    std::lock_guard<std::mutex> g(st_.mu);
    st_.conns.erase(conn_->id);
    --st_.threads;
    st_.cv.notify_all();
  }

  State& st_;
  std::shared_ptr<Conn> conn_;
  tcp::socket sock_;
  std::string remote_;
  ContextPtr ctx_;  // the connection's: a child of force_ctx
  CancelRegistration wake_;
  // What a request may hold back unparsed: a header up to its limit, or
  // one line of a chunked body's framing (a chunk's size and extensions, a
  // trailer), and a read's worth more. Past it the request is refused.
  beast::flat_buffer buf_{kMaxHeaderBytes + 64 * 1024};
  bool hijacked_ = false;
};

void Server::State::ServeConn(std::shared_ptr<Conn> conn, tcp::socket sock) {
  pthread_setname_np(pthread_self(), "http-conn");
  ConnLoop(*this, std::move(conn), std::move(sock)).Run();
}

Server::Server(Handler handler) : st_(std::make_shared<State>(std::move(handler))) {}

Server::~Server() {
  st_->shutting_down = true;
  st_->accept_ctx->Cancel();
  st_->ForceClose();
  {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return (st_->threads == 0 || st_->abandoned) && !st_->serving; });
  }
  boost::system::error_code ec;
  if (st_->acceptor) st_->acceptor->close(ec);
}

void Server::SetMaxConnections(size_t n) { st_->max_conns = n == 0 ? 1 : n; }

void Server::SetErrorLog(std::function<void(std::string_view)> log) { st_->error_log = std::move(log); }

namespace {

Error ClosedError() { return Error::New("http: Server closed", ErrorKind::Closed); }

}  // namespace

bool IsServerClosed(const Error& e) { return e.Is(ErrorKind::Closed) && e.Message() == "http: Server closed"; }

Error Server::Listen(std::string_view address) {
  auto& st = *st_;
  if (st.shutting_down) return ClosedError();
  if (st.acceptor) return Error::New("http: already listening");
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("listen tcp {}: missing port in address", address);
  }
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
      return Errorf("listen tcp {}: invalid port \"{}\"", address, port_text);
    }
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(st.ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return Errorf("listen tcp {}: lookup {}: {}", address, host, ec.message());
      ep = results.begin()->endpoint();
    }
  }
  tcp::acceptor acc(st.ioc);
  acc.open(ep.protocol(), ec);
  if (ec) return SysError(fmt::format("listen tcp {}", address), ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    // ":port" and "[::]:port" take IPv4 as well.
    acc.set_option(net::ip::v6_only(false), ec);
  }
  acc.bind(ep, ec);
  if (ec) return SysError(fmt::format("listen tcp {}", address), ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return SysError(fmt::format("listen tcp {}", address), ec);
  acc.non_blocking(true, ec);
  auto local = acc.local_endpoint(ec);
  st.port = local.port();
  {
    std::lock_guard<std::mutex> g(st.mu);
    st.address = FormatEndpoint(local);
  }
  st.acceptor = std::move(acc);
  return {};
}

int Server::Port() const { return st_->port.load(); }

std::string Server::Address() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->address;
}

Error Server::Serve() {
  std::shared_ptr<State> st = st_;
  {
    std::lock_guard<std::mutex> g(st->mu);
    if (st->shutting_down) return ClosedError();
    if (!st->acceptor) return Error::New("http: Serve called before Listen");
    if (st->serving) return Error::New("http: already serving");
    st->serving = true;
  }
  st->StartMonitor();
  Error result;
  auto backoff = std::chrono::milliseconds(0);
  int lfd = st->acceptor->native_handle();
  while (true) {
    // Past the cap new connections wait in the listen queue.
    if (!st->WaitForConnectionSlot()) break;
    WaitResult wr = WaitFd(*st->accept_ctx, lfd, POLLIN);
    if (wr == WaitResult::Cancelled) break;
    if (wr == WaitResult::Failed) {
      result = Errorf("accept tcp: poll: {}", std::strerror(errno));
      break;
    }
    boost::system::error_code ec;
    tcp::socket sock(st->ioc);
    st->acceptor->accept(sock, ec);
    if (ec == net::error::would_block || ec == net::error::try_again || ec == net::error::interrupted) continue;
    if (ec) {
      int v = ec.value();
      bool temporary = v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
                       v == EPROTO || v == EPERM;
      if (!temporary) {
        result = SysError("accept tcp", ec);
        break;
      }
      // Out of descriptors or memory: wait for some to come back rather
      // than spin or give up.
      backoff = backoff == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                        : std::min(backoff * 2, std::chrono::milliseconds(1000));
      st->Log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
      if (!st->accept_ctx->Sleep(backoff)) break;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    sock.non_blocking(false, ec);
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>();
    conn->fd = sock.native_handle();
    {
      std::lock_guard<std::mutex> g(st->mu);
      if (st->shutting_down) break;
      conn->id = st->next_id++;
      st->conns[conn->id] = conn;
      ++st->threads;
    }
    // A connection whose thread cannot start costs only that connection:
    // it is closed and the server goes on.
    try {
      std::thread([st, conn, s = std::move(sock)]() mutable { st->ServeConn(conn, std::move(s)); }).detach();
    } catch (const std::system_error& e) {
      if (sock.is_open()) sock.close(ec);
      {
        std::lock_guard<std::mutex> g(st->mu);
        st->conns.erase(conn->id);
        --st->threads;
        st->cv.notify_all();
      }
      st->Log(fmt::format("http: connection closed: start task http-conn: {}", e.code().message()));
    }
  }
  boost::system::error_code ec;
  st->acceptor->close(ec);
  std::lock_guard<std::mutex> g(st->mu);
  st->serving = false;
  st->cv.notify_all();
  if (result) return result;
  return ClosedError();
}

void Server::Abandon() {
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->abandoned = true;
    st_->cv.notify_all();
  }
  st_->ForceClose();
}

Error Server::Shutdown(std::chrono::milliseconds limit) {
  auto& st = *st_;
  std::vector<ContextPtr> hijacked;
  {
    std::lock_guard<std::mutex> g(st.mu);
    st.shutting_down = true;
    for (auto& [id, c] : st.conns) {
      if (c->phase == Phase::Hijacked && c->req_ctx) hijacked.push_back(c->req_ctx);
    }
  }
  st.accept_ctx->Cancel();
  for (auto& ctx : hijacked) ctx->Cancel();
  std::unique_lock<std::mutex> lock(st.mu);
  bool done = st.cv.wait_for(lock, limit, [&] { return !st.AnyActive(); });
  lock.unlock();
  if (done) return {};
  st.ForceClose();
  return Error::New("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

}  // namespace common::http
