/*
 * Tests that pin the exact texts of the integer parser, FormatG and PointerToken, since refusals
 * are built from these texts.
 */
#include "kavrin/apidoc/text_forms.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kavrin::apidoc_detail {
namespace {

// A leading "0" means octal: "077" is 63 and "0100" is 64. "_" may follow that "0" ("0_7") or a
// prefix ("0x_1f"). The int64 limits themselves must parse.
TEST(ParseIntBase0, ReadsEveryBaseForm) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},      {"63", 63},      {"+5", 5},        {"-1", -1},       {"077", 63},
      {"0100", 64},  {"0x10", 16},    {"0X1f", 31},     {"0o17", 15},     {"0O17", 15},
      {"0b101", 5},  {"0B11", 3},     {"1_000", 1000},  {"0x_1f", 31},    {"0_7", 7},
      {"-0x10", -16}, {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto r = ParseIntBase0(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// "08" fails because a leading 0 makes the text octal. A leading or trailing "_", or two in a row,
// fails. "%31" is refused as written, with no percent-decoding. Values one past either int64 limit
// give "value out of range".
TEST(ParseIntBase0, RefusesWithTheParsersText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {"1.5", R"(parsing "1.5": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"0x", R"(parsing "0x": invalid syntax)"},
      {"08", R"(parsing "08": invalid syntax)"},
      {"0b2", R"(parsing "0b2": invalid syntax)"},
      {"_1", R"(parsing "_1": invalid syntax)"},
      {"1_", R"(parsing "1_": invalid syntax)"},
      {"1__0", R"(parsing "1__0": invalid syntax)"},
      {"0x_", R"(parsing "0x_": invalid syntax)"},
      {"%31", R"(parsing "%31": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", R"(parsing "99999999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = ParseIntBase0(c.text);
    ASSERT_FALSE(r) << c.text << " gave " << *r;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// %g uses exponent form when the exponent is below -4 or at least 6. So 999999 stays plain while
// 1e6 becomes "1e+06", and 0.0001 stays plain while 0.00001 becomes "1e-05".
TEST(FormatG, ShortestFormWithExponentOutsideTheUsualRange) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {64, "64"},        {800, "800"},     {8000, "8000"},      {-1, "-1"},
      {0.5, "0.5"},      {1.5, "1.5"},      {999999, "999999"}, {1e6, "1e+06"},    {1.25e21, "1.25e+21"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.v), c.want) << c.v;
}

TEST(PointerToken, EscapesTildeAndSlash) {
  EXPECT_EQ(PointerToken("docker"), "docker");
  EXPECT_EQ(PointerToken("a/b~c"), "a~1b~0c");
}

}  // namespace
}  // namespace kavrin::apidoc_detail
