#include "kavrin/docker/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/json/reader.hpp"
#include "common/net/dial.hpp"
#include "common/text/errno_text.hpp"
#include "kavrin/docker/hijack.hpp"
#include "kavrin/docker/errors.hpp"

namespace kavrin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using common::Error;
using common::Result;

namespace {

// Whole answers larger than this are refused; streams have no limit.
constexpr size_t kMaxBody = 64u << 20;
// Error answers are read up to this size for their message.
constexpr size_t kMaxErrorBody = 1u << 20;

using common::text::ErrnoText;

// Only a regular file counts: a directory or a missing path gives false. stat follows symbolic
// links, so a link to a regular file passes.
bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// c arrives by value, already holding the API version, and the updated copy is returned. On any
// error the caller keeps its own config untouched.
Result<EngineConfig> parseHost(std::string_view text, EngineConfig c) {
  // Kept verbatim, whatever the form, so that dial and handshake errors can name the host exactly
  // as it was given.
  c.host_text = std::string(text);
  if (text.starts_with("unix://")) {
    std::string path(text.substr(7));
    if (path.empty()) return common::Errorf("unable to parse docker host `{}`: no socket path", text);
    // sun_path must also hold the terminating NUL, so the longest accepted path is one byte
    // shorter than the array.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return common::Errorf("unable to parse docker host `{}`: socket path longer than {} bytes",
                            text, sizeof(sockaddr_un{}.sun_path) - 1);
    }
    c.proto = EngineConfig::Proto::Unix;
    c.socket_path = std::move(path);
    return c;
  }
  if (text.starts_with("tcp://")) {
    std::string_view rest = text.substr(6);
    std::string_view hostport = rest;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      hostport = rest.substr(0, slash);
      std::string_view base = rest.substr(slash);
      while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
      c.base_path = base == "/" ? "" : std::string(base);
    }
    std::string_view host = hostport, port;
    // A bracketed IPv6 literal: "[::1]:2376" gives host "::1" and port "2376"; "[::1]" alone
    // leaves the port empty.
    if (hostport.starts_with("[")) {
      auto close = hostport.find(']');
      if (close == std::string_view::npos) return common::Errorf("unable to parse docker host `{}`", text);
      host = hostport.substr(1, close - 1);
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return common::Errorf("unable to parse docker host `{}`", text);
        port = after.substr(1);
      }
    } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
    if (host.empty()) return common::Errorf("unable to parse docker host `{}`: no host", text);
    // Digits only. An empty port is allowed here and filled in by EngineConfigFromEnv from the TLS
    // setting.
    if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos) {
      return common::Errorf("unable to parse docker host `{}`: invalid port", text);
    }
    c.proto = EngineConfig::Proto::Tcp;
    c.host = std::string(host);
    c.port = std::string(port);
    return c;
  }
  return common::Errorf("unable to parse docker host `{}`: use unix:///path or tcp://host:port",
                        text);
}

// "1.41": digits, one dot, digits.
bool isVersion(std::string_view v) {
  // Traced: "1.41" passes; "1" has no dot; "1.41.2" fails because the part after the first dot
  // contains another dot; ".41" and "1." fail on an empty side.
  auto dot = v.find('.');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dot != std::string_view::npos && digits(v.substr(0, dot)) && digits(v.substr(dot + 1));
}

http::verb verbOf(const std::string& method) {
  // Any method name Beast does not know is sent as GET rather than refused.
  http::verb v = http::string_to_verb(method);
  return v == http::verb::unknown ? http::verb::get : v;
}

}  // namespace

// Tells an unset variable (nullopt) from one set to the empty string; EngineConfigFromEnv treats
// both alike.
std::optional<std::string> SystemGetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// getenv is passed in, so tests can supply a fixed environment. The version is read before
// DOCKER_HOST is parsed because parseHost works on a copy of c.
Result<EngineConfig> EngineConfigFromEnv(const GetEnvFn& getenv) {
  EngineConfig c;
  // An empty value counts as unset, leaving the default version in place.
  if (auto v = getenv("DOCKER_API_VERSION"); v && !v->empty()) {
    // A leading "v" is accepted and dropped: "v1.41" becomes "1.41", since Target adds its own
    // "/v".
    std::string ver = v->starts_with("v") ? v->substr(1) : *v;
    // It becomes a path segment ("/v1.41/..."): only a version number may go there.
    if (!isVersion(ver)) {
      return common::Errorf("invalid DOCKER_API_VERSION `{}`: want a version such as 1.41", *v);
    }
    c.api_version = ver;
  }
  std::string cert_path = getenv("DOCKER_CERT_PATH").value_or("");
  // Any non-empty value turns verification on, "0" included.
  bool verify = !getenv("DOCKER_TLS_VERIFY").value_or("").empty();
  // Without DOCKER_HOST, c keeps the protocol and socket path EngineConfig starts with.
  if (auto h = getenv("DOCKER_HOST"); h && !h->empty()) {
    auto parsed = parseHost(*h, c);
    if (!parsed) return parsed.error();
    c = std::move(parsed.value());
  }
  // The TLS variables matter only for TCP; for a Unix socket they are ignored.
  if (c.proto == EngineConfig::Proto::Tcp) {
    c.tls = verify || !cert_path.empty();
    if (c.port.empty()) c.port = c.tls ? "2376" : "2375";
    if (c.tls) {
      if (cert_path.empty()) {
        std::string home = getenv("HOME").value_or("");
        if (home.empty()) {
          return Error::New("DOCKER_TLS_VERIFY is set but neither DOCKER_CERT_PATH nor HOME is");
        }
        // With TLS but no DOCKER_CERT_PATH, the files are looked for in "$HOME/.docker".
        cert_path = home + "/.docker";
      }
      c.ca_file = cert_path + "/ca.pem";
      c.cert_file = cert_path + "/cert.pem";
      c.key_file = cert_path + "/key.pem";
    }
  }
  return c;
}

// Holds the TLS context shared by all connections of one client. tls_ stays null for Unix sockets
// and plain TCP, and Dial uses that to skip the handshake.
struct EngineClient::Tls {
  std::shared_ptr<net::ssl::context> ctx;
};

EngineClient::EngineClient(EngineConfig config) : config_(std::move(config)) {}
EngineClient::~EngineClient() = default;

// The three TLS files are checked first, so a missing one is reported as such by path. The TLS
// context is then built once here, not per connection.
Result<std::shared_ptr<EngineClient>> EngineClient::New(EngineConfig config) {
  std::shared_ptr<EngineClient> c(new EngineClient(std::move(config)));
  const EngineConfig& cfg = c->config_;
  if (cfg.proto == EngineConfig::Proto::Tcp && cfg.tls) {
    for (const auto& f : {cfg.ca_file, cfg.cert_file, cfg.key_file}) {
      if (!fileExists(f)) return common::Errorf("could not read TLS file {}: {}", f, ErrnoText(ENOENT));
    }
    auto ssl = common::net::NewTlsClientContext({cfg.ca_file, cfg.cert_file, cfg.key_file});
    if (!ssl) return ssl.error();
    c->tls_ = std::make_unique<Tls>(Tls{std::move(ssl.value())});
  }
  return c;
}

// Prefixes the API version and any base path: base "" and version "1.41" with path
// "/containers/json" give "/v1.41/containers/json", followed by "?" and the encoded query when
// there is one.
std::string EngineClient::Target(const Request& req) const {
  std::string t = config_.base_path + "/v" + config_.api_version + req.path;
  if (!req.query.empty()) t += "?" + EncodeQuery(req.query);
  return t;
}

namespace {

// The error of a dial step: the context's own when it ended the dial,
// otherwise the engine named as unreachable with the step's cause.
Error dialFailure(const EngineConfig& config, const Error& cause) {
  if (cause.Is(common::ErrorKind::Cancelled) || cause.Is(common::ErrorKind::DeadlineExceeded)) {
    return cause;
  }
  return common::Errorf(
      "Cannot connect to the Docker daemon at {}. Is the docker daemon running? ({})",
      config.host_text, cause.Message());
}

}  // namespace

// A cancelled or expired context is reported before any connect is tried. Every call opens a new
// connection; nothing here reuses one.
Result<std::unique_ptr<common::net::Conn>> EngineClient::Dial(const common::ContextPtr& ctx) const {
  if (ctx->Done()) return ctx->Err();
  if (config_.proto == EngineConfig::Proto::Unix) {
    auto conn = common::net::DialUnix(*ctx, config_.socket_path);
    if (!conn) return dialFailure(config_, conn.error());
    return std::unique_ptr<common::net::Conn>(std::move(conn.value()));
  }
  auto tcp = common::net::DialTcp(*ctx, config_.host, config_.port);
  if (!tcp) return dialFailure(config_, tcp.error());
  if (!tls_) return std::unique_ptr<common::net::Conn>(std::move(tcp.value()));
  auto conn = common::net::ClientHandshake(*ctx, tls_->ctx, std::move(tcp.value()), config_.host);
  if (!conn) {
    // A handshake ended by cancellation reports the context's error, not the TLS failure it
    // caused.
    if (ctx->Done()) return ctx->Err();
    return common::Errorf("tls handshake with {}: {}", config_.host_text, conn.error().Message());
  }
  return std::unique_ptr<common::net::Conn>(std::move(conn.value()));
}

namespace {

// What an answer's body says: the "message" of a JSON object, else the text
// itself without surrounding white space.
std::string answerMessage(std::string_view body) {
  // Traced: a body of {"message":"No such container: x"} gives "No such container: x". An empty
  // message falls through, so {"message":""} comes back as the trimmed JSON text itself.
  if (auto v = common::json::ParseFirst(body); v && v->is_object()) {
    if (const auto* m = common::json::FindKey(v->as_object(), "message"); m && m->is_string()) {
      if (!m->as_string().empty()) return std::string(m->as_string());
    }
  }
  std::string_view t = body;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

// Only status 404 becomes NotFound; every other status, 409 or 500 alike, is Generic.
Error EngineError(int status, std::string_view body, std::string_view target) {
  std::string msg = answerMessage(body);
  common::ErrorKind kind = status == 404 ? common::ErrorKind::NotFound : common::ErrorKind::Generic;
  // With no message, the reason phrase and route are named instead: a 404 with an empty body reads
  // "request returned Not Found for API route and version /v1.41/…".
  if (msg.empty()) {
    return Error::New(
        fmt::format("request returned {} for API route and version {}, check if the server "
                    "supports the requested API version",
                    std::string(http::obsolete_reason(static_cast<http::status>(status))), target),
        kind);
  }
  return Error::New("Error response from daemon: " + msg, kind);
}

// No kind is passed, so the error takes Error::New's default. A 301 with an empty body gives
// "unexpected status 301".
Error UnexpectedAnswerError(int status, std::string_view body) {
  std::string msg = answerMessage(body);
  if (msg.empty()) return common::Errorf("unexpected status {}", status);
  return Error::New("Error response from daemon: " + msg);
}

namespace {

// One request on one connection, from the sent request to the read body.
struct Exchange {
  // Each Exchange owns one connection, which closes when the Exchange is destroyed unless Hijack
  // has moved it out.
  std::unique_ptr<common::net::Conn> conn;
  // Declared after conn: unregistered before the connection closes.
  common::CancelRegistration reg;
  // Holds bytes read beyond what the parser has consumed. After the header of an upgraded answer,
  // these belong to the raw stream, which is why Hijack hands them on.
  beast::flat_buffer buf;
  // With buffer_body, the parser writes body bytes straight into the buffer readBody points it at,
  // so no body is stored in the parser itself.
  http::response_parser<http::buffer_body> parser;
  std::string method, target;

  int status() const { return static_cast<int>(parser.get().result_int()); }

  // The context's error wins: a cancellation shuts the connection down, and the I/O error that
  // follows is only its consequence.
  Error failure(const common::ContextPtr& ctx, const char* step, const error_code& ec) const {
    if (ctx->Done()) return ctx->Err();
    return common::Errorf("{} {} {}: {}", step, method, target, detail::SystemText(ec));
  }

  // Hands the body to sink piece by piece until its end.
  Error readBody(const common::ContextPtr& ctx,
                 const std::function<Error(std::string_view)>& sink) {
    // Each pass points the body at tmp. After read_some, the remaining size tells how much
    // arrived: if 10,000 bytes came, 16384 - 6384 = 10000 go to the sink.
    char tmp[16384];
    while (!parser.is_done()) {
      parser.get().body().data = tmp;
      parser.get().body().size = sizeof tmp;
      error_code ec;
      http::read_some(*conn, buf, parser, ec);
      // need_buffer only means tmp was filled; the loop goes round with a fresh buffer.
      if (ec == http::error::need_buffer) ec = {};
      size_t n = sizeof tmp - parser.get().body().size;
      // Data that arrived along with a read error still reaches the sink before the error is
      // returned.
      if (n > 0) {
        if (auto e = sink(std::string_view(tmp, n))) return e;
      }
      if (ec) return failure(ctx, "reading the answer to", ec);
    }
    return {};
  }

  // The check runs before appending: with a 1 MiB limit, a piece that would take the total to
  // 1,048,577 bytes fails, and nothing more is read.
  Result<std::string> readAll(const common::ContextPtr& ctx, size_t limit) {
    std::string body;
    auto e = readBody(ctx, [&](std::string_view piece) -> Error {
      if (body.size() + piece.size() > limit) {
        return common::Errorf("the answer to {} {} is larger than {} bytes", method, target, limit);
      }
      body.append(piece);
      return {};
    });
    if (e) return e;
    return body;
  }

  // The error of an answer with status >= 400.
  Error answerError(const common::ContextPtr& ctx) {
    auto body = readAll(ctx, kMaxErrorBody);
    if (!body && ctx->Done()) return ctx->Err();
    return EngineError(status(), body ? *body : std::string(), target);
  }

  // An answer that is neither a success nor an error: a redirection (the
  // engine's router answers 301 for a path it would clean, "/images/..%2Fx")
  // or an informational status. 304 is a success: start and stop of a
  // container that already is in that state.
  bool unexpected() const {
    int s = status();
    // Traced: 101 and 301 are unexpected; 200, 204 and 304 are not. Statuses of 400 and above are
    // handled before this check.
    return s < 200 || (s >= 300 && s < 400 && s != 304);
  }
  Error unexpectedError(const common::ContextPtr& ctx) {
    auto body = readAll(ctx, kMaxErrorBody);
    if (!body && ctx->Done()) return ctx->Err();
    return UnexpectedAnswerError(status(), body ? *body : std::string());
  }
};

// Used only as the Host header. Over a Unix socket any name does, and "docker" is sent. An IPv6
// host is bracketed again: "::1" and "2376" give "[::1]:2376".
std::string hostHeader(const EngineConfig& c) {
  if (c.proto == EngineConfig::Proto::Unix) return "docker";
  std::string h = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  return h + ":" + c.port;
}

template <class Fields>
void setHeaders(Fields& f, const EngineConfig& cfg, const EngineClient::Request& req,
                bool upgrade) {
  f.set(http::field::host, hostHeader(cfg));
  f.set(http::field::user_agent, "kavrin");
  // A content type is sent only with a body, defaulting to JSON.
  if (!req.body.empty() || req.body_fd >= 0) {
    f.set(http::field::content_type,
          req.content_type.empty() ? std::string("application/json") : req.content_type);
  }
  // Set after the defaults, so the request's own headers replace Host, User-Agent or Content-Type.
  for (const auto& [k, v] : req.headers) f.set(k, v);
  // Set last, so a hijacking request always carries the upgrade headers whatever req.headers held.
  if (upgrade) {
    f.set(http::field::connection, "Upgrade");
    f.set(http::field::upgrade, "tcp");
  }
}

// Sends a body read from fd in chunks of the HTTP/1.1 chunked coding.
Error sendChunked(const common::ContextPtr& ctx, common::net::Conn& conn, int fd, error_code& wec) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // The body may come from a pipe whose writer takes its time: waited for
    // together with the context, so a cancelled request never sits in read().
    switch (common::WaitFd(*ctx, fd, POLLIN)) {
      case common::WaitResult::Ready: break;
      case common::WaitResult::Cancelled: return ctx->Err();
      // A timeout only means nothing has arrived yet; the wait starts again.
      case common::WaitResult::Timeout: continue;
      case common::WaitResult::Failed: return common::Errorf("read: {}", ErrnoText(errno));
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return common::Errorf("read: {}", ErrnoText(errno));
    }
    if (n == 0) break;
    // A chunk's size is written in hex: a full 65,536-byte buffer gets the head "10000\r\n".
    std::string head = fmt::format("{:x}\r\n", n);
    if ((wec = conn.WriteAll(head))) return {};
    if ((wec = conn.WriteAll(std::string_view(buf.data(), static_cast<size_t>(n))))) return {};
    if ((wec = conn.WriteAll("\r\n"))) return {};
  }
  // The zero-length chunk ends the body; without it, the engine would keep waiting for more.
  wec = conn.WriteAll("0\r\n\r\n");
  return {};
}

}  // namespace

// Dials, sends the request and reads the answer's header.
static Result<std::unique_ptr<Exchange>> beginExchange(const EngineClient& client,
                                                       const common::ContextPtr& ctx,
                                                       const EngineClient::Request& req,
                                                       std::string target,
                                                       Result<std::unique_ptr<common::net::Conn>> dialed,
                                                       bool upgrade) {
  if (!dialed) return dialed.error();
  auto ex = std::make_unique<Exchange>();
  ex->conn = std::move(dialed.value());
  // A cancel shuts the connection down, so a blocked read or write in any later step returns. reg
  // is later moved into a hijacked stream so that this keeps working.
  ex->reg = ctx->OnCancel([c = ex->conn.get()] { c->Shutdown(); });
  ex->method = req.method;
  ex->target = std::move(target);
  // The parser sets no body limit; Do's cap is enforced by readAll instead.
  ex->parser.body_limit(boost::none);
  // Headers as large as the engine may send; Beast's default is 8 KiB.
  ex->parser.header_limit(1u << 20);

  error_code wec;
  if (req.body_fd < 0) {
    // 11 is HTTP/1.1.
    http::request<http::string_body> r{verbOf(req.method), ex->target, 11};
    setHeaders(r, client.config(), req, upgrade);
    r.body() = req.body;
    // prepare_payload sets Content-Length from the string body, including 0 for an empty one.
    r.prepare_payload();
    http::write(*ex->conn, r, wec);
  } else {
    http::request<http::empty_body> r{verbOf(req.method), ex->target, 11};
    setHeaders(r, client.config(), req, upgrade);
    // A body from a file descriptor has no known length, so it is sent chunked.
    r.chunked(true);
    http::request_serializer<http::empty_body> sr{r};
    http::write_header(*ex->conn, sr, wec);
    if (!wec) {
      // Only a read failure or a cancellation returns here. A write failure is in wec and is
      // reported after the answer is tried.
      if (auto e = sendChunked(ctx, *ex->conn, req.body_fd, wec)) return e;
    }
  }
  if (wec && ctx->Done()) return ctx->Err();
  // An engine that refuses a request early answers and closes while the
  // body is still going out: its answer says more than the failed write.
  error_code rec;
  http::read_header(*ex->conn, ex->buf, ex->parser, rec);
  if (rec) {
    // A write failure is named only when no answer header could be read either.
    if (wec) return ex->failure(ctx, "sending", wec);
    return ex->failure(ctx, "reading the answer to", rec);
  }
  return ex;
}

Result<EngineClient::Response> EngineClient::Do(const common::ContextPtr& ctx,
                                                const Request& req) const {
  // Dial runs as an argument, so its failure reaches beginExchange as a Result and comes straight
  // back.
  auto ex = beginExchange(*this, ctx, req, Target(req), Dial(ctx), false);
  if (!ex) return ex.error();
  Exchange& x = *ex.value();
  // Statuses are checked in this order: errors first, then redirections and informational
  // statuses, and only then the whole body under kMaxBody.
  if (x.status() >= 400) return x.answerError(ctx);
  if (x.unexpected()) return x.unexpectedError(ctx);
  auto body = x.readAll(ctx, kMaxBody);
  if (!body) return body.error();
  Response r;
  r.status = x.status();
  r.content_type = std::string(x.parser.get()[http::field::content_type]);
  r.body = std::move(body.value());
  return r;
}

// Like Do, but each piece goes to on_data as it arrives, with no size limit. An error from on_data
// ends the request and is returned.
Error EngineClient::Stream(const common::ContextPtr& ctx, const Request& req,
                           const std::function<Error(std::string_view)>& on_data) const {
  auto ex = beginExchange(*this, ctx, req, Target(req), Dial(ctx), false);
  if (!ex) return ex.error();
  Exchange& x = *ex.value();
  if (x.status() >= 400) return x.answerError(ctx);
  if (x.unexpected()) return x.unexpectedError(ctx);
  return x.readBody(ctx, on_data);
}

// The status check and hand-over differ from Do: the connection and its cancel registration leave
// the Exchange for the returned stream.
Result<std::shared_ptr<HijackedStream>> EngineClient::Hijack(const common::ContextPtr& ctx,
                                                             const Request& req) const {
  auto ex = beginExchange(*this, ctx, req, Target(req), Dial(ctx), true);
  if (!ex) return ex.error();
  Exchange& x = *ex.value();
  int status = x.status();
  if (status >= 400) return x.answerError(ctx);
  // 101 after "Upgrade: tcp"; engines before API 1.24 answer 200 and go on
  // with the raw stream all the same.
  if (status != 101 && status != 200) {
    return common::Errorf("unexpected answer {} to {} {}: the engine did not hand the connection over",
                          status, x.method, x.target);
  }
  // The header read may already have pulled stream bytes into buf; passing them on keeps them from
  // being lost.
  std::string leftover = beast::buffers_to_string(x.buf.data());
  return detail::MakeHijackedStream(std::move(x.conn), std::move(leftover), ctx,
                                    std::move(x.reg));
}

}  // namespace kavrin
