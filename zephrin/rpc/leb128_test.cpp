/*
 * Checks the LEB128 prefix both ways: each value must encode to known bytes and decode back to
 * itself, and overflowing input must end in Invalid.
 */
#include "zephrin/rpc/leb128.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zephrin::rpc {
namespace {

// For example, 300 gives low group 0x2C, sent as 0xAC with the high bit set, then 300 >> 7 = 2 as
// the last byte.
TEST(Leb128, EncodesLeastSignificantGroupFirst) {
  const struct {
    uint64_t v;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {1u << 20, "\x80\x80\x40"},
      {~uint64_t{0}, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendUvarint(out, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    UvarintDecoder d;
    UvarintDecoder::State st = UvarintDecoder::State::NeedMore;
    for (char b : c.bytes) st = d.Feed(static_cast<uint8_t>(b));
    EXPECT_EQ(st, UvarintDecoder::State::Done);
    EXPECT_EQ(d.Value(), c.v);
  }
}

TEST(Leb128, RefusesWhatOverflowsSixtyFourBits) {
  // Ten continuation bytes, or a tenth byte holding more than bit 63.
  for (const std::string& bad : {std::string(10, '\xff'), std::string(9, '\xff') + "\x02"}) {
    UvarintDecoder d;
    UvarintDecoder::State st = UvarintDecoder::State::NeedMore;
    for (char b : bad) {
      st = d.Feed(static_cast<uint8_t>(b));
      // Feeding stops once the decoder leaves NeedMore; both inputs fail at the tenth byte, which
      // is above 1.
      if (st != UvarintDecoder::State::NeedMore) break;
    }
    EXPECT_EQ(st, UvarintDecoder::State::Invalid);
  }
}

}  // namespace
}  // namespace zephrin::rpc
