// What a process under test holds, read from /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace common::testing {

// The inodes of the sockets process `pid` holds ("socket:[N]" descriptors),
// as the tables under /proc/net name them; none when it has gone.
inline std::vector<std::string> SocketInodes(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) out.push_back(target.substr(8, target.size() - 9));
  }
  return out;
}

}  // namespace common::testing
