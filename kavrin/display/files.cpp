#include "kavrin/display/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kavrin/display/internal.hpp"

namespace kavrin::display {

common::Error ReplaceContent(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysError("write", path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

}  // namespace kavrin::display
