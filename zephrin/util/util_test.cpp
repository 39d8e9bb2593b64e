/*
 * Tests the Base64 helpers: inputs of 0 to 7 bytes round-trip through padded text whose length is
 * a multiple of four, malformed text is refused with the offset of the first bad byte, and CR and
 * LF inside the text are skipped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zephrin/util/base64.hpp"

namespace zephrin {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Base64, RoundTripsEveryTailLength) {
  // Lengths 0 to 7 hit each remainder modulo 3 at least twice, so every padding form is exercised.
  for (size_t n = 0; n < 8; ++n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0xF0 + i));
    auto text = util::Base64Encode(b);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = util::Base64Decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(util::Base64Encode(Bytes{'t', 'e', 's', 't'}), "dGVzdA==");
}

TEST(Base64, RefusesMalformedTextNamingTheByte) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"dGVzdA=", "illegal base64 data at input byte 6"},
      {"dGVzdA", "illegal base64 data at input byte 6"},
      {"dGVzd", "illegal base64 data at input byte 4"},
      {"dG*zdA==", "illegal base64 data at input byte 2"},
      {"dGVzdA==AAAA", "illegal base64 data at input byte 8"},
      {"=AAA", "illegal base64 data at input byte 0"},
  };
  // The expected messages name the exact offset, so a change in where decoding stops shows up
  // here.
  for (const auto& c : cases) {
    auto r = util::Base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.err) << c.text;
  }
  // Line breaks inside the text are skipped rather than refused.
  auto lines = util::Base64Decode("dGVz\r\ndA==\n");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (Bytes{'t', 'e', 's', 't'}));
}

}  // namespace
}  // namespace zephrin
