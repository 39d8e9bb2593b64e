/*
 * File helpers for tests. ReadFile returns a file's bytes in binary mode, WriteFile creates
 * missing parent directories and then reports the stream's state, and CountOf counts matches that
 * do not overlap.
 */
#include "common/testing/file_testing.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace common::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

int CountOf(const std::string& hay, const std::string& needle) {
  // An empty needle matches at every position, and pos + 0 would never advance, so the loop would
  // not end.
  if (needle.empty()) return 0;
  int n = 0;
  // Each search resumes past the whole match: "aaaa" with "aa" counts 2.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace common::testing
