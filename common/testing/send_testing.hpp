// Writes for tests of a peer that stops taking input (a node that does not
// read its console, say): what lies between fills up, and the test then
// holds a connection whose next write would wait. Header-only.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace common::testing {

// Sends a paste of 64-byte lines ("xxx...x\n"), `bytes` rounded up to a
// whole line, to the socket `fd` without waiting, for as long as the other side takes it: it
// stops once nothing more was taken for `quiet`, or all was taken. Gives
// the count of bytes that were not taken (0: the peer took everything).
inline size_t PasteUntilFull(int fd, size_t bytes, std::chrono::milliseconds quiet) {
  std::string line(63, 'x');
  line += '\n';
  std::string paste;
  while (paste.size() < bytes) paste += line;
  std::string_view rest = paste;
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < quiet && !rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      quietSince = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return rest.size();
}

}  // namespace common::testing
