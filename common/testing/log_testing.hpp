// What a log kept in memory (common::log::StringSink) holds, for tests that
// check the lines a piece of work wrote.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/log/handlers.hpp"

namespace common::testing {

// The lines of `sink` that hold every one of `parts`.
inline size_t CountLogLines(const common::log::StringSink& sink, const std::vector<std::string>& parts) {
  size_t n = 0;
  for (const auto& line : sink.Lines()) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

}  // namespace common::testing
