// What a process under test holds, read from /proc: its sockets, and the
// socket tables that say what they are bound to.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// One row of a socket table of /proc ("net/tcp", "net/udp6", ...): its local
// address ("ADDR:PORT", both in hex) and its inode.
struct SocketRow {
  std::string local;
  std::string inode;
};

// The rows of the socket table at `path` ("/proc/net/udp", or
// "/proc/PID/net/udp" for the network namespace of PID); none when it
// cannot be read.
inline std::vector<SocketRow> SocketTable(const std::string& path) {
  std::vector<SocketRow> out;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)
      out.push_back({local, inode});
  }
  return out;
}

}  // namespace common::testing
