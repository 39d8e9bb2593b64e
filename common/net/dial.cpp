#include "common/net/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/ssl/stream_base.hpp>

#include "common/text/errno_text.hpp"

namespace common::net {

using text::ErrnoText;

namespace {

void setBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

Error timeoutError(const std::string& what) {
  return Error::New(what + ": i/o timeout", ErrorKind::Timeout);
}

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// One name lookup on a thread of its own: getaddrinfo cannot be woken, so
// the caller waits for its end beside the context and the deadline, and a
// lookup it gave up on finishes alone and frees what it found. The last of
// the two to let go closes the descriptor, so nobody is ever polling a
// closed one.
struct Lookup {
  int done_fd = -1;  // eventfd, readable once the lookup ended
  std::mutex mu;
  int rc = 0;
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
    if (done_fd >= 0) ::close(done_fd);
  }
};

Result<AddrList> lookUp(Context& ctx, const std::string& host, const std::string& port,
                        std::optional<Clock::time_point> deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const auto failed = [&](int rc) { return Errorf("lookup {}: {}", host, ::gai_strerror(rc)); };
  addrinfo* res = nullptr;
  // An address literal is read at once, without asking anybody.
  addrinfo numeric = hints;
  numeric.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, &res) == 0) return AddrList(res, ::freeaddrinfo);

  auto lookup = std::make_shared<Lookup>();
  lookup->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool started = false;
  if (lookup->done_fd >= 0) {
    try {
      std::thread([lookup, host, port, hints] {
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        {
          std::lock_guard<std::mutex> g(lookup->mu);
          lookup->rc = rc;
          lookup->found = found;
        }
        const uint64_t one = 1;
        (void)!::write(lookup->done_fd, &one, sizeof one);
      }).detach();
      started = true;
    } catch (const std::system_error&) {
    }
  }
  if (!started) {
    // No thread to be had: the lookup runs here, as it would without one.
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) return failed(rc);
    return AddrList(res, ::freeaddrinfo);
  }
  std::optional<Clock::duration> left;
  if (deadline) left = std::max(Clock::duration::zero(), *deadline - Clock::now());
  switch (WaitFd(ctx, lookup->done_fd, POLLIN, left)) {
    case WaitResult::Cancelled:
      return ctx.Err();
    case WaitResult::Timeout:
      return timeoutError("lookup " + host);
    case WaitResult::Failed:
      return Errorf("lookup {}: poll: {}", host, ErrnoText(errno != 0 ? errno : EIO));
    case WaitResult::Ready:
      break;
  }
  std::lock_guard<std::mutex> g(lookup->mu);
  if (lookup->rc != 0) return failed(lookup->rc);
  AddrList list(lookup->found, ::freeaddrinfo);
  lookup->found = nullptr;
  return list;
}

}  // namespace

Result<std::unique_ptr<FdConn>> DialUnix(Context& ctx, const std::string& path, int type) {
  if (ctx.Done()) return ctx.Err();
  sockaddr_un sa{};
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return Errorf("dial unix {}: connect: {}", path, ErrnoText(EINVAL));
  }
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::New("socket: " + ErrnoText(errno));
  auto conn = std::make_unique<FdConn>(fd);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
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
  auto list = lookUp(ctx, host, port, deadline);
  if (!list) return list.error();
  addrinfo* const res = list->get();
  std::string where = "dial tcp " + host + ":" + port;
  std::string cause = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      cause = "socket: " + ErrnoText(errno);
      continue;
    }
    auto conn = std::make_unique<FdConn>(fd);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      std::optional<Clock::duration> left;
      if (deadline) left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      switch (WaitFd(ctx, fd, POLLOUT, left)) {
        case WaitResult::Cancelled:
          return ctx.Err();
        case WaitResult::Timeout:
          return timeoutError(where);
        case WaitResult::Ready: {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
        case WaitResult::Failed:
          err = errno != 0 ? errno : EIO;
      }
    }
    if (err != 0) {
      cause = where + ": connect: " + ErrnoText(err);
      continue;
    }
    setBlocking(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn;
  }
  return Error::New(cause);
}

Result<std::shared_ptr<asio::ssl::context>> NewTlsClientContext(const TlsClientFiles& files) {
  auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return Errorf("TLS set-up: {}", ec.message());
  if (files.ca_file.empty()) {
    if (ssl->set_default_verify_paths(ec); ec) {
      return Errorf("could not read the default CA certificates: {}", ec.message());
    }
  } else if (ssl->load_verify_file(files.ca_file, ec); ec) {
    return Errorf("could not read CA certificate {}: {}", files.ca_file, ec.message());
  }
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
  auto conn = std::make_unique<TlsConn>(std::move(ssl), tcp->Release());
  if (auto ec = conn->PrepareClient(host)) return Error::New(ec.message());
  bool done = false, timed_out = false;
  error_code ec;
  {
    auto reg = ctx.OnCancel([c = conn.get()] { c->Shutdown(); });
    auto& ioc = conn->ioc();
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
      if (ioc.run_one_until(*deadline) == 0 && !done && Clock::now() >= *deadline) {
        // Shut down, the handshake then fails at once.
        timed_out = true;
        conn->Shutdown();
        ioc.restart();
        ioc.run();
      }
    }
    // The io_context stops when it runs out of work; its next user starts afresh.
    ioc.restart();
  }
  if (ctx.Done()) return ctx.Err();
  if (timed_out) return Error::New("i/o timeout", ErrorKind::Timeout);
  if (ec) return Error::New(ec.message());
  return conn;
}

}  // namespace common::net
