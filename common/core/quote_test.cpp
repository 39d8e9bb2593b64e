#include "common/core/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

// The answers of Go's strconv.Quote for the same texts.
TEST(Quote, EscapesLikeGo) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"fooBar", R"("fooBar")"},
      {"text/plain", R"("text/plain")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 gr\xc3\xbc\xc3\x9f", "\"caf\xc3\xa9 gr\xc3\xbc\xc3\x9f\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},  // euro sign, emoji
      // Bytes that start no valid sequence, one escape each.
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80", R"("\xe2\x80")"},          // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},          // over-long '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Runes that are valid but not printable.
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},     // no-break space
      {"\xc2\xad", R"("\u00ad")"},             // soft hyphen
      {"\xcd\xb8", R"("\u0378")"},             // unassigned
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero-width space
      {"\xe3\x80\x80", R"("\u3000")"},         // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte-order mark
      {"\xef\xbf\xbf", R"("\uffff")"},         // non-character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"}, // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::Quote(c.in), c.want) << c.in;
}

TEST(IsPrint, RangeEdges) {
  EXPECT_TRUE(common::IsPrint(U' '));
  EXPECT_TRUE(common::IsPrint(U'~'));
  EXPECT_FALSE(common::IsPrint(0x7f));
  EXPECT_FALSE(common::IsPrint(0xa0));
  EXPECT_TRUE(common::IsPrint(0xa1));     // first range opens
  EXPECT_TRUE(common::IsPrint(0xac));
  EXPECT_FALSE(common::IsPrint(0xad));    // gap between two ranges
  EXPECT_TRUE(common::IsPrint(0xae));
  EXPECT_TRUE(common::IsPrint(0x1f600));
  EXPECT_FALSE(common::IsPrint(0x10ffff));  // past the last range
  EXPECT_FALSE(common::IsPrint(0x110000));
}

}  // namespace
