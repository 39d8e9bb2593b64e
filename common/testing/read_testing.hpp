// Reads with a deadline from a socket or pipe, for tests that wait for a
// peer's bytes: every read waits (poll) at most for the time that is left,
// and none starts once the deadline has passed. Only what was read is
// taken from the descriptor. Header-only.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common::testing {

using Deadline = std::chrono::steady_clock::time_point;

// `limit` from now.
inline Deadline DeadlineIn(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

// One read of at most `max` bytes, appended to `got`, once `fd` is readable
// before `until`: the count read, 0 at the end of the stream, -1 on a
// failure (errno says which) or when `until` came first (errno ETIMEDOUT).
inline ssize_t ReadSome(int fd, std::string& got, Deadline until, size_t max = 65536) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    char buf[65536];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max));  // read(2): pipes too
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n;
  }
}

// Reads until `got` holds `want` (true), or the end, a failure or `limit`
// (false); everything read is appended to `got`.
inline bool ReadUntil(int fd, std::string& got, std::string_view want,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const Deadline until = DeadlineIn(limit);
  while (got.find(want) == std::string::npos) {
    if (ReadSome(fd, got, until) <= 0) return false;
  }
  return true;
}

// Reads until the end of the stream (true; a connection reset counts as
// its end) or a failure or `limit` (false), appending to `got`.
inline bool ReadToEnd(int fd, std::string& got, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const Deadline until = DeadlineIn(limit);
  for (;;) {
    ssize_t n = ReadSome(fd, got, until);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Exactly `n` bytes within `limit`, or none (the end, a failure or the
// limit came first).
inline std::optional<std::string> ReadExactly(int fd, size_t n, std::chrono::milliseconds limit) {
  const Deadline until = DeadlineIn(limit);
  std::string out;
  while (out.size() < n) {
    if (ReadSome(fd, out, until, n - out.size()) <= 0) return std::nullopt;
  }
  return out;
}

// Whether nothing arrives on `fd` within `wait` (and it has not ended):
// nothing is read.
inline bool Quiet(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

// One line, up to and including "\n", within `limit`; none on timeout or
// end. Read a byte at a time, so that nothing after the line is taken.
inline std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds limit) {
  const Deadline until = DeadlineIn(limit);
  std::string line;
  while (line.empty() || line.back() != '\n') {
    if (ReadSome(fd, line, until, 1) <= 0) return std::nullopt;
  }
  return line;
}

}  // namespace common::testing
