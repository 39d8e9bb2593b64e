/*
 * Converts Timestamp records to and from RFC 3339 text without going through system_clock, using
 * day counts on a proleptic Gregorian calendar so that years 1 to 9999 work. ParseRFC3339 checks
 * the fixed 19-character date and time, reads an optional fraction and a "Z" or ±hh:mm zone, and
 * turns the civil fields into Unix seconds by subtracting the offset. FormatRFC3339Nano adds the
 * stored offset back and splits the local seconds into a day and a time of day. Because the offset
 * stays in the record, a parsed time is written back in the zone it was read in.
 */
#include "zephrin/types/timestamp.hpp"

#include <time.h>

#include <fmt/format.h>

namespace zephrin::types {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid for every year we can be given.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of a year and January and
  // February belong to the year before. Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division also for negative years, so each 400-year era of 146097 days starts at a
  // multiple of 400.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

// Inverse of daysFromCivil: from a day count back to year, month and day, with months again
// counted from March.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 come after the March-based year's end, so they belong to the next civil year.
  return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must already be 1 to 12; ParseRFC3339 checks the month before it calls this.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`; -1 when they are not all digits.
int64_t digits(std::string_view s, size_t pos, size_t n) {
  // A field running past the end also gives -1, so callers need only one negative test for both
  // too-short text and non-digits.
  if (pos + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

common::Error parseError(std::string_view text, std::string_view why) {
  return common::Errorf("parsing time \"{}\" as RFC 3339: {}", text, why);
}

}  // namespace

Timestamp Timestamp::FromSystem(std::chrono::system_clock::time_point t, int32_t offset_seconds) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp out;
  // Integer division truncates toward zero, so a negative count leaves a negative remainder;
  // borrowing one second keeps nanos in 0 to 999,999,999. Example -1.5 s: -1 s and -500,000,000 ns
  // become -2 s and 500,000,000 ns, written 1969-12-31T23:59:58.5Z.
  out.unix_seconds = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --out.unix_seconds;
  }
  out.nanos = static_cast<int32_t>(rest);
  out.offset_seconds = offset_seconds;
  return out;
}

Timestamp Timestamp::Now() {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm local{};
  int32_t offset = 0;
  // tm_gmtoff is the local offset east of UTC in seconds; if localtime_r fails, the time is kept
  // as UTC.
  if (::localtime_r(&secs, &local)) offset = static_cast<int32_t>(local.tm_gmtoff);
  return FromSystem(now, offset);
}

common::Result<Timestamp> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return parseError(s, "not of the form 2006-01-02T15:04:05Z07:00");
  // digits gives -1 for any non-digit, so the single check below covers every field.
  const int64_t year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int64_t hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
    return parseError(s, "not of the form 2006-01-02T15:04:05Z07:00");
  if (month < 1 || month > 12) return parseError(s, "month out of range");
  // The day limit uses the parsed year, so 2023-02-29 is refused and 2024-02-29 is accepted.
  if (day < 1 || day > daysIn(year, static_cast<unsigned>(month))) return parseError(s, "day out of range");
  if (hour > 23) return parseError(s, "hour out of range");
  if (minute > 59) return parseError(s, "minute out of range");
  // A leap second ":60" is refused.
  if (second > 59) return parseError(s, "second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  // Any number of fraction digits is accepted; fewer than nine are scaled up, so ".5" gives
  // 500,000,000 ns.
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond: read and dropped.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return parseError(s, "fraction without digits");
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }

  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    const int64_t oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0) return parseError(s, "bad zone offset");
    if (oh > 23 || om > 59) return parseError(s, "time zone offset out of range");
    // East of UTC is positive: "-08:00" gives -28800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return parseError(s, "missing or bad time zone");
  }
  // Only "Z" can be followed by more text at this point, so "Zjunk" fails here.
  if (pos != s.size()) return parseError(s, "extra text after the time");

  Timestamp t;
  // Local clock time minus the offset gives UTC, so 05:04:05+02:00 and 03:04:05Z get the same
  // unix_seconds.
  t.unix_seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                   hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = static_cast<int32_t>(offset);
  return t;
}

std::string FormatRFC3339Nano(const Timestamp& t) {
  // The wall clock of the stored offset is split into days, with the same floor correction as
  // FromSystem, so times before 1970 land on the right day.
  const int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t days = local / kSecondsPerDay;
  int64_t secs = local % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, secs / 3600, secs / 60 % 60,
                                secs % 60);
  if (t.nanos != 0) {
    // The fraction is zero-padded to nine digits before trailing zeros are cut, so 100,000,000 ns
    // is written ".1" and 5 ns ".000000005".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // A zero offset is always written "Z", so a parsed "+00:00" comes back as "Z".
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    const int32_t abs = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    // Only whole minutes of the offset are written; leftover seconds are dropped.
    out += fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

}  // namespace zephrin::types
