#include "common/net/listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/text/errno_text.hpp"

namespace common::net {

using text::ErrnoText;

namespace {

Error closedError() {
  return Error::New("use of closed network connection", ErrorKind::Closed);
}

}  // namespace

// The count of open accepted connections, shared with their slots.
struct UnixListener::Slots {
  explicit Slots(size_t cap) : cap_(cap), freed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Slots() {
    if (freed_ >= 0) ::close(freed_);
  }
  const size_t cap_;
  const int freed_;  // eventfd: written each time a connection ends
  std::atomic<size_t> open_{0};

  std::shared_ptr<void> Take(const std::shared_ptr<Slots>& self) {
    ++open_;
    return std::shared_ptr<void>(nullptr, [self](void*) {
      --self->open_;
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(self->freed_, &one, sizeof one);
    });
  }
};

Error UnlinkStale(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) ::unlink(path.c_str());
  return {};
}

namespace {

// Whether a listener serves the socket at `path`: a connection of either
// kind is accepted at once or waits in its queue. Refused (nobody listens),
// missing, or anything else: not served.
bool served(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return true;
    if (err != EPROTOTYPE) return false;  // EPROTOTYPE: a socket of the other kind
  }
  return false;
}

}  // namespace

Error UnlinkUnlessServed(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISSOCK(st.st_mode) && served(path)) {
    return Errorf("listen unix {}: bind: {}", path, std::strerror(EADDRINUSE));
  }
  ::unlink(path.c_str());
  return {};
}

Error RemoveStale(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::error_code ec;
  // remove_all never follows a symbolic link, neither at the top nor inside.
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("remove {}: {}", path, ErrnoText(ec.value()));
  return {};
}

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path,
                                                           const StalePathRule& stale, int type,
                                                           size_t maxConns) {
  if (stale) {
    if (auto e = stale(path)) return e;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Errorf("listen unix {}: bind: invalid argument", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::unique_ptr<UnixListener> l(new UnixListener());
  l->path_ = path;
  l->type_ = type;
  l->fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return Errorf("listen unix {}: socket: {}", path, std::strerror(errno));
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Errorf("listen unix {}: bind: {}", path, std::strerror(errno));
  }
  // From here on the file is ours: Close (also on the failures below) may remove it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
  }
  // At once: until it listens, another program's UnlinkUnlessServed takes
  // the file for a stale one.
  if (::listen(l->fd_, 128) != 0) return Errorf("listen unix {}: bind: {}", path, std::strerror(errno));
  l->slots_ = std::make_shared<Slots>(maxConns == 0 ? 1 : maxConns);
  l->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_ < 0 || l->slots_->freed_ < 0) return Errorf("listen unix {}: eventfd: {}", path, std::strerror(errno));
  return l;
}

UnixListener::~UnixListener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Result<int> UnixListener::wait(Context& ctx, int ms) {
  // ms < 0 waits for a connection; a pause (ms >= 0) watches only Close and
  // the context, since the listening socket stays readable meanwhile.
  bool forConn = ms < 0;
  for (;;) {
    if (closed_) return closedError();
    if (ctx.Done()) return ctx.Err();
    struct pollfd p[3] = {{wake_, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    int n = ::poll(p, forConn ? 3 : 2, ms);
    if (n < 0) {
      if (errno == EINTR) {
        if (!forConn) return 0;  // the pause is only a pause
        continue;
      }
      return Errorf("accept: {}", std::strerror(errno));
    }
    if (closed_ || (p[0].revents & POLLIN)) return closedError();
    if (ctx.Done()) return ctx.Err();
    if (!forConn) return 0;
    if (p[2].revents != 0) return 1;
  }
}

size_t UnixListener::OpenConnections() const { return slots_->open_; }

Error UnixListener::waitSlot(Context& ctx) {
  for (;;) {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(slots_->freed_, &v, sizeof v);  // clears earlier wake-ups
    if (slots_->open_ < slots_->cap_) return {};
    if (closed_) return closedError();
    if (ctx.Done()) return ctx.Err();
    struct pollfd p[3] = {{wake_, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}, {slots_->freed_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) return Errorf("accept: {}", std::strerror(errno));
  }
}

Result<std::unique_ptr<FdConn>> UnixListener::Accept(Context& ctx) {
  for (;;) {
    if (auto e = waitSlot(ctx)) return e;
    if (auto w = wait(ctx, -1); !w) return w.error();
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<FdConn>(c, slots_->Take(slots_));
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory: wait a moment for some to be freed.
        if (auto w = wait(ctx, 100); !w) return w.error();
        continue;
      default:
        return Errorf("accept unix {}: {}", path_, std::strerror(errno));
    }
  }
}

void UnixListener::Close() {
  if (closed_.exchange(true)) return;
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  // Only while the path still names the socket bound here: a later listener
  // at the same path keeps its file.
  struct stat st{};
  if (ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace common::net
