/*
 * Checks that ParseRFC3339 and FormatRFC3339Nano give back canonical text unchanged, including
 * leap days, offsets other than UTC, the year-1 zero time and the last instant of year 9999, and
 * that malformed or out-of-range text is refused.
 */
#include "zephrin/types/timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zephrin::types {
namespace {

TEST(Timestamp, RoundTrips) {
  // Each text is already canonical (no trailing fraction zeros, no "+00:00"), so parsing and then
  // writing must reproduce it exactly.
  for (const char* t : {"2024-02-29T23:59:59.123456789Z", "2024-03-01T10:20:30.5+02:00", "1999-12-31T23:00:00-08:00",
                        "0001-01-01T00:00:00Z", "2025-06-01T05:30:00+05:30", "9999-12-31T23:59:59.999999999Z"}) {
    auto p = ParseRFC3339(t);
    // ASSERT ends the test at the first failure, so *p is never read from an error result.
    ASSERT_TRUE(p.ok()) << t << ": " << p.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*p), t);
  }
  // Trailing fraction zeros are dropped, an all-zero fraction disappears,
  // digits past the ninth are cut.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-02T03:04:05.100Z")), "2024-01-02T03:04:05.1Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-02T03:04:05.000Z")), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-02T03:04:05.1234567899Z")), "2024-01-02T03:04:05.123456789Z");
  // "+00:00" is UTC and written as Z; offsets name the same instant.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-02T03:04:05+00:00")), "2024-01-02T03:04:05Z");
  EXPECT_EQ(ParseRFC3339("2024-01-02T05:04:05+02:00")->unix_seconds, ParseRFC3339("2024-01-02T03:04:05Z")->unix_seconds);
  // The Unix epoch must map to zero, which anchors the day arithmetic.
  EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:00Z")->unix_seconds, 0);
  EXPECT_TRUE(Timestamp{}.IsZero());
  // A default Timestamp is the zero time, and it must be written as year 1 in UTC.
  EXPECT_EQ(FormatRFC3339Nano(Timestamp{}), "0001-01-01T00:00:00Z");
  // Before 1970 the fraction still counts forward.
  EXPECT_EQ(FormatRFC3339Nano(Timestamp::FromSystem(std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(-1500))))),
            "1969-12-31T23:59:58.5Z");
}

TEST(Timestamp, RefusesWhatIsNotRFC3339) {
  // Each text fails a different check: empty, wrong shape, space separator, missing zone, a
  // non-leap 29 February, month, hour, minute, second, offset range, fraction without digits, text
  // after "Z", offset without a colon, two-digit year.
  for (const char* t : {"", "yesterday", "2024-01-02 03:04:05Z", "2024-01-02T03:04:05", "2023-02-29T00:00:00Z",
                        "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z",
                        "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00Zjunk",
                        "2024-01-01T00:00:00+0200", "24-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(t).ok()) << t;
  }
}

}  // namespace
}  // namespace zephrin::types
