/*
 * Loops write(2) until the whole view is gone, retrying after EINTR, and returns 0 or the failing
 * errno.
 */
#include "common/text/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace common::text {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace common::text
