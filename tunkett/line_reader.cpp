#include "tunkett/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text/errno_text.hpp"

namespace tunkett {

namespace {

// Appends [begin, end) to the line, as far as the line may grow.
void keep(std::string& line, const char* begin, const char* end) {
  const std::size_t room = LineReader::kMaxLineBytes - std::min(line.size(), LineReader::kMaxLineBytes);
  line.append(begin, std::min(static_cast<std::size_t>(end - begin), room));
}

}  // namespace

common::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    if (start_ < end_) {
      const char* begin = buffer_ + start_;
      const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
      if (feed != nullptr) {
        std::string line = std::move(partial_);
        partial_.clear();
        keep(line, begin, feed);
        start_ = static_cast<std::size_t>(feed - buffer_) + 1;
        return std::optional<std::string>(std::move(line));
      }
      keep(partial_, begin, buffer_ + end_);
      start_ = end_ = 0;
    }
    if (eof_) return std::optional<std::string>();

    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      eof_ = true;
      partial_.clear();
      return std::optional<std::string>();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking input (inherited that way from the caller) is waited
      // on, not taken for a failure.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return common::text::SysError("read", name_, errno);
  }
}

}  // namespace tunkett
