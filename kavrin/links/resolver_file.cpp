/*
 * Writes the node's resolver file in place: TruncateResolverFile empties it and
 * AppendResolverBlock adds one DHCP block. Both open the existing file without O_CREAT and hold
 * the caller's mutex from open to close.
 */
#include "kavrin/links/resolver_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text/errno_text.hpp"

namespace kavrin::links {

common::Error TruncateResolverFile(const std::string& path, std::mutex& mu) {
  std::lock_guard<std::mutex> g(mu);
  // O_TRUNC without O_CREAT, so a missing file fails with ENOENT instead of being made.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return common::Errorf("open {}: {}", path, common::text::ErrnoText(errno));
  ::close(fd);
  return {};
}

common::Error AppendResolverBlock(const std::string& path, std::mutex& mu, const std::string& block,
                                  const common::log::Logger& log) {
  log.Info("resolv.conf", {{"name", path}});
  std::lock_guard<std::mutex> g(mu);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    auto err = common::Errorf("open {}: {}", path, common::text::ErrnoText(errno));
    log.Error("resolv.conf", {{"err", err}});
    return err;
  }
  ssize_t n;
  // Retried only when a signal interrupts the write before any byte is written; a single write
  // keeps the block whole under O_APPEND.
  do {
    n = ::write(fd, block.data(), block.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != block.size()) {
    auto err = n < 0 ? common::Errorf("write {}: {}", path, common::text::ErrnoText(errno))
                     : common::Errorf("write {}: short write of {} bytes", path, n);
    log.Error("write 2", {{"err", err}});
  }
  ::close(fd);
  log.Info("resolv.conf written");
  return {};
}

}  // namespace kavrin::links
