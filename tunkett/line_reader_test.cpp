// The line reader over an input of our own (a memory file), for what the
// program's own tests cannot see: how much of an overlong line it keeps.
#include "tunkett/line_reader.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tunkett {
namespace {

// Every line the reader gives for `input`.
std::vector<std::string> readAll(const std::string& input) {
  int fd = ::memfd_create("line-reader-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(fd, 0, SEEK_SET);
  LineReader r(fd, "input");
  std::vector<std::string> lines;
  for (;;) {
    auto line = r.Next();
    EXPECT_TRUE(line.ok());
    if (!line.ok() || !line->has_value()) break;
    lines.push_back(**line);
  }
  ::close(fd);
  return lines;
}

TEST(LineReader, OverlongLinesKeepTheirStartAndTheNextLineIsWhole) {
  const size_t max = LineReader::kMaxLineBytes;
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string lng(max + 3 * LineReader::kBufferSize + 7, 'x');
  const Case cases[] = {
      {"at the limit", std::string(max, 'a') + "\nlnk0\n", {std::string(max, 'a'), "lnk0"}},
      {"one past the limit", std::string(max + 1, 'a') + "\nlnk0\n", {std::string(max, 'a'), "lnk0"}},
      {"far past the limit", lng + "\nlnk0\n", {lng.substr(0, max), "lnk0"}},
      {"overlong last line without line end", "lnk1\n" + lng, {"lnk1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.input), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tunkett
