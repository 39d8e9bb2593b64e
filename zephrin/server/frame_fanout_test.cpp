#include <gtest/gtest.h>

#include "zephrin/server/frame_path.hpp"

namespace zephrin::server {
namespace {

TEST(IsTemporaryInjectFrameError, OnlyTheTimeLimit) {
  using common::Error;
  using common::ErrorKind;
  const Error deadline = Error::New("context deadline exceeded", ErrorKind::DeadlineExceeded);
  const struct {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"no error", Error(), false},
      {"the call's time limit", deadline, true},
      {"wrapped", common::Wrapf(deadline, "calling injectFrame: {}", deadline.Message()), true},
      {"only the text says so", Error::New("rpc: Deadline Exceeded while waiting"), true},
      {"connection closed", Error::New("connection is closed", ErrorKind::Closed), false},
      {"the radio side's error answer", Error::New("radio refused the frame"), false},
      {"session ended", Error::New("context canceled", ErrorKind::Cancelled), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTemporaryInjectFrameError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace zephrin::server
