// Points in time as the wireless reports carry them ("added_at"): RFC 3339
// text with up to nine fraction digits and the zone offset the time was
// given in, "Z" for UTC.
//
// std::chrono::system_clock cannot hold the reports' zero time (the first
// second of year 1, which a station without "added_at" is written back with)
// and forgets the offset, so reports keep their times in this small record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace zephrin::types {

struct Timestamp {
  // Unix seconds of 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;          // 0 to 999,999,999
  int32_t offset_seconds = 0; // the zone offset east of UTC it is written with

  // Now, in the local time zone (as the reports' own times are made).
  static Timestamp Now();
  static Timestamp FromSystem(std::chrono::system_clock::time_point t, int32_t offset_seconds = 0);

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // Same instant and same offset.
  bool operator==(const Timestamp&) const = default;
};

// Reads "2006-01-02T15:04:05.999999999Z07:00" (fraction optional, "Z" or
// "+hh:mm"/"-hh:mm"); every field is checked for its range.
common::Result<Timestamp> ParseRFC3339(std::string_view text);

// Writes the time in its own offset, fraction digits without trailing zeros.
std::string FormatRFC3339Nano(const Timestamp& t);

}  // namespace zephrin::types
