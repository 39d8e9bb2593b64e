// Lines from a descriptor, read with read(2) through a fixed buffer so that
// every read failure is seen (a stream would report it as an end of input).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/core/error.hpp"

namespace tunkett {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // A line keeps at most its first kMaxLineBytes bytes; the rest, up to its
  // line feed, is read and dropped. No interface name is longer than 15
  // bytes, so such a line matches no name either way, and an input without
  // line ends cannot make the program hold all of it.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  // Reads `fd` (not owned); `name` names it in errors ("/dev/stdin").
  LineReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, without its line feed and otherwise untouched (up to
  // kMaxLineBytes); lines may be longer than the buffer. None at the end of input, where text after
  // the last line feed is dropped: a line counts only once it is complete.
  common::Result<std::optional<std::string>> Next();

 private:
  int fd_;
  std::string name_;
  char buffer_[kBufferSize];
  std::size_t start_ = 0;  // unread bytes are buffer_[start_, end_)
  std::size_t end_ = 0;
  std::string partial_;  // the current line's bytes from earlier reads
  bool eof_ = false;
};

}  // namespace tunkett
