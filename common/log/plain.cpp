/*
 * Writes timestamped lines to a descriptor kept in an atomic, standard error unless SetOutputFd
 * changes it. Fatal prints, flushes stdio and exits with status 1.
 */
#include "common/log/plain.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/log/format.hpp"
#include "common/text/write_all.hpp"

namespace common::log::plain {

namespace {
std::atomic<int> out_fd{2};
}

void Print(std::string_view text) {
  std::string line = FormatDateTime(std::chrono::system_clock::now()) + " ";
  line.append(text);
  // back() always has a character here, since the line holds at least the date and a space.
  if (line.back() != '\n') line += '\n';
  // One write, so that lines of different tasks do not interleave.
  (void)common::text::WriteAll(out_fd.load(), line);
}

void Fatal(std::string_view text) {
  Print(text);
  std::fflush(nullptr);
  std::exit(1);
}

void SetOutputFd(int fd) { out_fd.store(fd); }

}  // namespace common::log::plain
