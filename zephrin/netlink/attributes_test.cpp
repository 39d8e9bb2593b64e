/*
 * Builds attribute lists byte by byte and runs WalkAttributes over them to check which attributes
 * are visited and how each walk ends. The cases cover the end of the data, a limit inside the list
 * and one beyond it, a missing final pad, lengths that are too short or too long, a cut-off
 * header, and empty input. A second test shows a visitor stopping the walk part-way, starting
 * behind a 20-byte prefix.
 */
#include "zephrin/netlink/attributes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephrin::netlink {
namespace {

using Bytes = std::vector<uint8_t>;

// An attribute with `len` in its header (payload bytes as given), padded.
void attr(Bytes& b, uint16_t len, uint16_t type, const Bytes& payload, bool pad = true) {
  // The length and type are each written low byte first, the little-endian order that ReadU16
  // expects.
  b.push_back(static_cast<uint8_t>(len));
  b.push_back(static_cast<uint8_t>(len >> 8));
  b.push_back(static_cast<uint8_t>(type));
  b.push_back(static_cast<uint8_t>(type >> 8));
  b.insert(b.end(), payload.begin(), payload.end());
  while (pad && b.size() % 4) b.push_back(0);
}

struct Seen {
  std::vector<uint16_t> types;
  std::vector<size_t> offsets;
  std::vector<size_t> payload_sizes;
};

TEST(WalkAttributes, StopsWhereEachReaderNeedsToKnowWhy) {
  using Why = WalkEnd::Why;
  // 0: type 1, 5 payload bytes (length 9, padded to 12); 12: type 2, 4 bytes.
  Bytes two;
  // A length of 9 is padded to 12, so the second attribute starts at offset 12 and the walk ends
  // at 20.
  attr(two, 9, 1, {1, 2, 3, 4, 5});
  attr(two, 8, 2, {6, 7, 8, 9});
  Bytes unpadded;  // the last attribute's padding missing from the data
  attr(unpadded, 8, 1, {1, 2, 3, 4});
  // At offset 8 with length 5, the data is 13 bytes long; the walk steps by AlignAttr(5) = 8 to
  // 16, which is past the limit of 13, so it ends with Limit at 16, three bytes past the data.
  attr(unpadded, 5, 2, {9}, /*pad=*/false);
  Bytes short_len;  // a length below the header's own
  attr(short_len, 8, 1, {1, 2, 3, 4});
  // A length of 2 is below the 4-byte header, so the walk reports BadLength at offset 8 with
  // length 2 and type 7.
  attr(short_len, 2, 7, {});
  Bytes past_end;  // a length running past the data
  // A length of 40 at offset 0 overruns the 8 bytes of data, so nothing is visited.
  attr(past_end, 40, 3, {1, 2, 3, 4});
  // At offset 20 only 2 of the 4 header bytes remain, so the walk ends with ShortHeader instead of
  // reading past the buffer.
  Bytes cut_header = two;  // two bytes of a next header
  cut_header.push_back(4);
  cut_header.push_back(0);

  const struct {
    const char* name;
    Bytes data;
    uint64_t limit;
    std::vector<uint16_t> types;
    Why why;
    size_t offset;
    uint16_t bad_length = 0, bad_type = 0;
  } cases[] = {
      {"to the end", two, two.size(), {1, 2}, Why::Limit, 20},
      {"limit inside the list", two, 12, {1}, Why::Limit, 12},
      {"limit beyond the data", two, 1000, {1, 2}, Why::ShortHeader, 20},
      {"unpadded last attribute", unpadded, unpadded.size(), {1, 2}, Why::Limit, 16},
      {"length below 4", short_len, short_len.size(), {1}, Why::BadLength, 8, 2, 7},
      {"length past the data", past_end, past_end.size(), {}, Why::BadLength, 0, 40, 3},
      {"header cut off", cut_header, cut_header.size(), {1, 2}, Why::ShortHeader, 20},
      {"empty", {}, 0, {}, Why::Limit, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    const WalkEnd end = WalkAttributes(c.data, 0, c.limit, [&](const Attr& a) {
      seen.types.push_back(a.type);
      seen.offsets.push_back(a.offset);
      seen.payload_sizes.push_back(a.payload.size());
      // Every payload is exactly length minus the 4-byte header, with no padding included.
      EXPECT_EQ(a.payload.size() + kAttrHeaderBytes, a.length);
      return true;
    });
    EXPECT_EQ(seen.types, c.types);
    EXPECT_EQ(end.why, c.why);
    EXPECT_EQ(end.offset, c.offset);
    if (c.why == Why::BadLength) {
      EXPECT_EQ(end.length, c.bad_length);
      EXPECT_EQ(end.type, c.bad_type);
    }
  }
}

TEST(WalkAttributes, AVisitorEndsTheWalkAtItsAttribute) {
  Bytes b(20, 0);  // a message header: the walk starts behind it
  attr(b, 8, 5, {1, 0, 0, 0});
  // The visitor returns false on this first type-3 attribute at offset 28, so the third attribute
  // at 36 is never visited.
  attr(b, 6, 3, {0xaa, 0xbb});
  attr(b, 8, 3, {1, 2, 3, 4});
  std::vector<size_t> offsets;
  const WalkEnd end = WalkAttributes(b, 20, b.size(), [&](const Attr& a) {
    offsets.push_back(a.offset);
    return a.type != 3;
  });
  EXPECT_EQ(end.why, WalkEnd::Why::Stopped);
  // Stopped reports the offset of the attribute that stopped the walk, not the offset after it.
  EXPECT_EQ(end.offset, 28u);
  EXPECT_EQ(offsets, (std::vector<size_t>{20, 28}));
  // This reads the first attribute's payload at offset 24 as a little-endian value: 01 00 00 00 is
  // 1.
  EXPECT_EQ(ReadU32(b, 24), 1u);
  // The length field at 28 holds 6, the unaligned length; the next attribute starts at 28 +
  // AlignAttr(6) = 36.
  EXPECT_EQ(ReadU16(b, 28), 6u);
}

}  // namespace
}  // namespace zephrin::netlink
