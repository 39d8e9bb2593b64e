/*
 * Opens client connections: DialUnix connects a UNIX socket, DialTcp resolves a host and tries
 * each address in turn, and NewTlsClientContext with ClientHandshake puts TLS over a TCP
 * connection. Sockets are made non-blocking so that a connect can be waited on beside the
 * context's cancellation and an optional deadline. They are switched back to blocking before being
 * returned as FdConn. A cancelled context yields ctx.Err() and a passed deadline yields a
 * Timeout-kind error ending in "i/o timeout".
 */
#include "common/net/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/asio/ssl/stream_base.hpp>

#include "common/core/channel.hpp"
#include "common/text/errno_text.hpp"

namespace common::net {

using text::ErrnoText;

namespace {

// Only O_NONBLOCK is cleared and the other flags are kept; the returned connections use blocking
// ReadSome and WriteSome.
void setBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// The Timeout kind lets callers tell a deadline apart from other failures by kind rather than by
// text.
Error timeoutError(const std::string& what) {
  return Error::New(what + ": i/o timeout", ErrorKind::Timeout);
}

// The addresses one lookup found; freed with it.
struct Found {
  // rc is getaddrinfo's result; the list is freed by the destructor, and copying is deleted so
  // that it is freed only once.
  int rc = 0;
  addrinfo* list = nullptr;
  Found() = default;
  Found(const Found&) = delete;
  Found& operator=(const Found&) = delete;
  ~Found() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// Looks a name up on a thread of its own: getaddrinfo cannot be woken, so
// the caller waits for its answer beside the context and the deadline, and
// a lookup it gave up on finishes alone, its answer freed with the channel.
Result<std::shared_ptr<Found>> lookUp(Context& ctx, const std::string& host, const std::string& port,
                                      std::optional<Clock::time_point> deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A failed lookup becomes "lookup <host>: <gai_strerror text>".
  auto answered = [&](std::shared_ptr<Found> f) -> Result<std::shared_ptr<Found>> {
    if (f->rc != 0) return Errorf("lookup {}: {}", host, ::gai_strerror(f->rc));
    return f;
  };
  // An address literal is read at once, without asking anybody.
  addrinfo numeric = hints;
  // AI_NUMERICHOST makes getaddrinfo fail at once for names, so only address literals return here
  // without a thread.
  numeric.ai_flags = AI_NUMERICHOST;
  auto literal = std::make_shared<Found>();
  if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, &literal->list) == 0) return literal;

  // Capacity 1 lets the thread's TrySend succeed even when no one is receiving any more.
  auto done = std::make_shared<Channel<std::shared_ptr<Found>>>(1);
  try {
    // host, port and hints are captured by value because a lookup the caller gave up on outlives
    // this call's locals.
    std::thread([done, host, port, hints] {
      auto f = std::make_shared<Found>();
      f->rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &f->list);
      done->TrySend(std::move(f));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the lookup runs here, as it would without one.
    auto f = std::make_shared<Found>();
    f->rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &f->list);
    return answered(std::move(f));
  }
  // Without a deadline, only the context can end the wait.
  auto got = deadline ? done->ReceiveUntil(ctx, *deadline) : done->Receive(ctx);
  // Nothing received means either cancellation, which is reported first, or the deadline passing.
  if (!got) return ctx.Done() ? ctx.Err() : timeoutError("lookup " + host);
  return answered(std::move(*got));
}

}  // namespace

Result<std::unique_ptr<FdConn>> DialUnix(Context& ctx, const std::string& path, int type) {
  if (ctx.Done()) return ctx.Err();
  sockaddr_un sa{};
  // sun_path needs room for a terminating NUL, so the path must be strictly shorter; sa is
  // zero-initialised, so the copied path is terminated.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return Errorf("dial unix {}: connect: {}", path, ErrnoText(EINVAL));
  }
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::New("socket: " + ErrnoText(errno));
  // The FdConn owns the descriptor from here on, so each error return below closes it.
  auto conn = std::make_unique<FdConn>(fd);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    // EAGAIN is retried every 5ms until connect succeeds, fails otherwise, or ctx.Sleep returns
    // false, which ends the retry with ctx.Err().
    if (err == EAGAIN) {
      // The listen queue is full: the peer is there, just busy.
      if (!ctx.Sleep(std::chrono::milliseconds(5))) return ctx.Err();
      continue;
    }
    return Errorf("dial unix {}: connect: {}", path, ErrnoText(err));
  }
  setBlocking(fd);
  return conn;
}

Result<std::unique_ptr<FdConn>> DialTcp(Context& ctx, const std::string& host,
                                        const std::string& port,
                                        std::optional<Clock::time_point> deadline) {
  if (ctx.Done()) return ctx.Err();
  auto found = lookUp(ctx, host, port, deadline);
  if (!found) return found.error();
  // The list belongs to `found` and stays valid for the whole loop.
  addrinfo* const res = (*found)->list;
  std::string where = "dial tcp " + host + ":" + port;
  // Only the last failure is kept; an empty address list reports "no address".
  std::string cause = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      cause = "socket: " + ErrnoText(errno);
      continue;
    }
    // On `continue` the FdConn goes out of scope and closes this attempt's descriptor.
    auto conn = std::make_unique<FdConn>(fd);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // A non-blocking connect under way reports EINPROGRESS; the socket becomes writable once it
    // has finished either way.
    if (err == EINPROGRESS) {
      std::optional<Clock::duration> left;
      // One deadline covers all addresses; the time left is clamped so that a passed deadline
      // gives zero rather than a negative wait.
      if (deadline) left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      switch (WaitFd(ctx, fd, POLLOUT, left)) {
        case WaitResult::Cancelled:
          return ctx.Err();
        case WaitResult::Timeout:
          return timeoutError(where);
        case WaitResult::Ready: {
          // Once the socket is writable, SO_ERROR holds the connect's outcome, 0 on success.
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
        case WaitResult::Failed:
          // If errno is 0, EIO stands in so the attempt still counts as failed.
          err = errno != 0 ? errno : EIO;
      }
    }
    if (err != 0) {
      cause = where + ": connect: " + ErrnoText(err);
      continue;
    }
    setBlocking(fd);
    // TCP_NODELAY turns off Nagle's delay so that small writes leave at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn;
  }
  // Every address failed; the error is the last cause recorded.
  return Error::New(cause);
}

Result<std::shared_ptr<asio::ssl::context>> NewTlsClientContext(const TlsClientFiles& files) {
  auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  // Disabling SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
  ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return Errorf("TLS set-up: {}", ec.message());
  // With no CA file, the system's default verify paths are used; otherwise only the given file is
  // used.
  if (files.ca_file.empty()) {
    if (ssl->set_default_verify_paths(ec); ec) {
      return Errorf("could not read the default CA certificates: {}", ec.message());
    }
  } else if (ssl->load_verify_file(files.ca_file, ec); ec) {
    return Errorf("could not read CA certificate {}: {}", files.ca_file, ec.message());
  }
  // The certificate chain and the key are loaded independently, and either may be given alone.
  if (!files.cert_file.empty()) {
    if (ssl->use_certificate_chain_file(files.cert_file, ec); ec) {
      return Errorf("could not load X509 key pair {}: {}", files.cert_file, ec.message());
    }
  }
  if (!files.key_file.empty()) {
    if (ssl->use_private_key_file(files.key_file, asio::ssl::context::pem, ec); ec) {
      return Errorf("could not load X509 key pair {}: {}", files.key_file, ec.message());
    }
  }
  ssl->set_verify_mode(asio::ssl::verify_peer);
  return ssl;
}

Result<std::unique_ptr<TlsConn>> ClientHandshake(Context& ctx,
                                                 std::shared_ptr<asio::ssl::context> ssl,
                                                 std::unique_ptr<FdConn> tcp,
                                                 const std::string& host,
                                                 std::optional<Clock::time_point> deadline) {
  // Release hands the descriptor to the TlsConn, so the FdConn's destructor no longer closes it;
  // if the socket refuses it, PrepareClient reports bad_descriptor.
  auto conn = std::make_unique<TlsConn>(std::move(ssl), tcp->Release());
  if (auto ec = conn->PrepareClient(host)) return Error::New(ec.message());
  bool done = false, timed_out = false;
  error_code ec;
  {
    // A cancel shuts the socket down, which makes the handshake fail; the registration ends with
    // the block, before `conn` may be returned.
    auto reg = ctx.OnCancel([c = conn.get()] { c->Shutdown(); });
    auto& ioc = conn->ioc();
    // restart is needed because an io_context that ran out of work earlier stays stopped.
    ioc.restart();
    conn->stream().async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    while (!done) {
      if (!deadline) {
        ioc.run_one();
        continue;
      }
      // run_one_until returns 0 when no handler ran before the deadline; done and the clock are
      // checked too, so that only a real expiry shuts the connection down.
      if (ioc.run_one_until(*deadline) == 0 && !done && Clock::now() >= *deadline) {
        // Shut down, the handshake then fails at once.
        timed_out = true;
        conn->Shutdown();
        ioc.restart();
        // run drains the handshake's failing completion, so the lambda, which writes to locals,
        // has finished before the block is left.
        ioc.run();
      }
    }
    // The io_context stops when it runs out of work; its next user starts afresh.
    ioc.restart();
  }
  // Cancellation is reported in preference to the handshake error it caused.
  if (ctx.Done()) return ctx.Err();
  if (timed_out) return Error::New("i/o timeout", ErrorKind::Timeout);
  if (ec) return Error::New(ec.message());
  return conn;
}

}  // namespace common::net
