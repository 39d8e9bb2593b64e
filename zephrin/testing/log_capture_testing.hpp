// Test helper: sends the process's leveled log to a private in-memory file
// and reads the lines back as (severity letter, message) pairs.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log/leveled.hpp"

namespace zephrin::testing {

class LogCapture {
 public:
  explicit LogCapture(int verbosity = 5) : fd_(::memfd_create("zephrin-log", MFD_CLOEXEC)) {
    auto& g = common::log::leveled::Global();
    g.SetLogToStderr(true);
    g.SetStderrFd(fd_);
    g.SetVerbosity(verbosity);
  }
  ~LogCapture() {
    auto& g = common::log::leveled::Global();
    g.SetStderrFd(2);
    g.SetVerbosity(0);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // Every line as its severity letter ('I', 'W', 'E') and message.
  std::vector<std::pair<char, std::string>> Lines() const {
    std::vector<std::pair<char, std::string>> out;
    const std::string t = Text();
    size_t pos = 0;
    while (pos < t.size()) {
      size_t end = t.find('\n', pos);
      if (end == std::string::npos) end = t.size();
      const std::string line = t.substr(pos, end - pos);
      const size_t m = line.find("] ");
      if (!line.empty() && m != std::string::npos) out.emplace_back(line[0], line.substr(m + 2));
      pos = end + 1;
    }
    return out;
  }

  // The messages of one severity.
  std::vector<std::string> Messages(char severity) const {
    std::vector<std::string> out;
    for (auto& [s, m] : Lines())
      if (s == severity) out.push_back(m);
    return out;
  }

  bool Has(char severity, const std::string& message) const {
    for (auto& m : Messages(severity))
      if (m == message) return true;
    return false;
  }

  void Clear() {
    if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
  }

 private:
  int fd_;
};

}  // namespace zephrin::testing
