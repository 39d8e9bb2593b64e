#include "zephrin/server/fs_watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zephrin::server {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                           IN_MOVE_SELF | IN_MODIFY | IN_ATTRIB;

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= FsWatcher::Create;
  if (mask & IN_MODIFY) ops |= FsWatcher::Write;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= FsWatcher::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= FsWatcher::Rename;
  if (mask & IN_ATTRIB) ops |= FsWatcher::Chmod;
  return ops;
}

common::Error closedError() { return common::Error::New("watcher closed", common::ErrorKind::Closed); }

}  // namespace

bool FsWatcher::stillNames(const Watched& w) {
  struct stat st;
  return ::stat(w.path.c_str(), &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino;
}

std::string FsWatcher::Event::OpString() const {
  static const std::pair<Op, const char*> names[] = {
      {Create, "CREATE"}, {Remove, "REMOVE"}, {Write, "WRITE"}, {Rename, "RENAME"}, {Chmod, "CHMOD"}};
  std::string out;
  for (const auto& [op, name] : names) {
    if (!Has(op)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

common::Result<std::shared_ptr<FsWatcher>> FsWatcher::New() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return common::Error::New(fmt::format("inotify_init1: {}", std::strerror(errno)));
  return std::shared_ptr<FsWatcher>(new FsWatcher(fd));
}

FsWatcher::FsWatcher(int fd)
    : fd_(fd), closing_(common::Context::WithCancel(common::Context::Background())) {}

FsWatcher::~FsWatcher() {
  Close();
}

common::Error FsWatcher::Add(const std::string& dir) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return closedError();
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return common::Error::New(std::strerror(errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) st = {};
  auto [it, added] = dirs_.try_emplace(wd, Watched{dir, st.st_dev, st.st_ino});
  // A directory watched already gets its watch back. Reached again through
  // a symbolic link, say, its events keep the path it was added by; but a
  // directory that was renamed is reported under its new name from now on,
  // not under one that no longer leads to it.
  if (!added && !stillNames(it->second)) it->second = Watched{dir, st.st_dev, st.st_ino};
  return {};
}

void FsWatcher::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  closing_->Cancel();
  // A Next blocked in poll() still uses the descriptor; the last one out
  // closes it instead.
  if (readers_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FsWatcher::parse(const char* buf, size_t len) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      queue_.emplace_back(common::Error::New("inotify event queue overflowed: events were lost"));
      continue;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) continue;
    if ((ev.mask & IN_MOVE_SELF) && !stillNames(it->second)) {
      // Moved: until it is added under its new path (its move's creation
      // event), what happens in it is not reported under a path that no
      // longer leads to it, and may lead to another directory made there.
      ::inotify_rm_watch(fd_, ev.wd);
      dirs_.erase(it);
      continue;
    }
    std::string path = it->second.path;
    if (ev.len > 0 && name[0] != '\0') {
      if (path.empty() || path.back() != '/') path += '/';
      path += std::string(name, ::strnlen(name, ev.len));
    }
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(it);  // the directory is gone, or its watch was removed
      continue;
    }
    if (uint32_t ops = opsOf(ev.mask)) queue_.emplace_back(Event{std::move(path), ops});
  }
}

std::optional<FsWatcher::Item> FsWatcher::Next(common::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_ || ctx.Done()) return std::nullopt;
    if (!queue_.empty()) {
      Item it = std::move(queue_.front());
      queue_.pop_front();
      return it;
    }
    const int fd = fd_;
    ++readers_;
    lock.unlock();
    pollfd fds[3] = {{fd, POLLIN, 0}, {closing_->WakeFd(), POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    alignas(inotify_event) char buf[16 * 1024];
    ssize_t got = -1;
    if (n > 0 && (fds[0].revents & POLLIN)) got = ::read(fd, buf, sizeof buf);
    const int read_errno = errno;
    lock.lock();
    --readers_;
    if (closed_) {
      if (readers_ == 0 && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
      }
      return std::nullopt;
    }
    if (got > 0) {
      parse(buf, static_cast<size_t>(got));
    } else if (got < 0 && n > 0 && (fds[0].revents & POLLIN) && read_errno != EAGAIN &&
               read_errno != EINTR) {
      return Item(common::Error::New(fmt::format("read inotify: {}", std::strerror(read_errno))));
    }
  }
}

}  // namespace zephrin::server
