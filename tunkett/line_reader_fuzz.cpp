// Fuzz target: Tunkett's standard input: the line reader over the bytes
// (lines longer than its buffer, lines across its edge, a last line without
// line end) and the name rule of the built-in table over every line. The
// table's directory is replaced by one that does not exist, so that a
// matching name only gets as far as the failed open.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/testing/fuzz_testing.hpp"
#include "tunkett/line_reader.hpp"
#include "tunkett/setting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<tunkett::setting> settings = [] {
    auto table = tunkett::DefaultSettings();
    for (auto& s : table) s.directory = "/nonexistent/tunkett-fuzz";
    return table;
  }();
  int fd = ::memfd_create("tunkett-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::string_view rest = common::testing::FuzzText(data, size); !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) std::abort();
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::lseek(fd, 0, SEEK_SET);
  tunkett::LineReader input(fd, "/dev/stdin");
  for (;;) {
    auto line = input.Next();
    if (!line.ok() || !line->has_value()) break;
    for (const auto& s : settings) (void)s.apply(**line);
  }
  ::close(fd);
  return 0;
}
