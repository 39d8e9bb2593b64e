/*
 * Turns time points into local-time text and decides when a key=value text must be quoted. Each
 * time formatter starts with localTm, which splits the instant into whole seconds and leftover
 * nanoseconds. The whole seconds are broken down by localtime_r. dateTime then lays out the date
 * and clock with the given separators, and zone appends the UTC offset that localtime_r left in
 * tm_gmtoff.
 */
#include "common/log/format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace common::log {

namespace {

// Code points beyond ASCII that NeedsQuoting treats as blanks, in addition to the unprintable
// ones.
bool isUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 ||
         r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

// The offset is shown to the minute and its leftover seconds are dropped. Example: -19800 gives
// sign '-', 19800/3600 = 5 and (19800%3600)/60 = 30, so "-05:30".
std::string zone(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::tm localTm(TimePoint t, long* nanos) {
  auto since = t.time_since_epoch();
  // floor rather than truncation keeps the fraction non-negative before the epoch: -0.5 s floors
  // to -1 s with 500000000 ns left over.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  *nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

std::string dateTime(const std::tm& tm, char date_sep, char between) {
  return fmt::format("{:04}{}{:02}{}{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, date_sep, tm.tm_mon + 1,
                     date_sep, tm.tm_mday, between, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // ASCII bytes are checked one by one. Only a byte of 0x80 or above starts a rune decode, and a
  // decode that consumes zero bytes counts as invalid UTF-8.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (n == 0 || isUnicodeSpace(r) || !IsPrint(r)) return true;
    i += n;
  }
  return false;
}

std::string FormatRFC3339(TimePoint t) {
  long ns;
  std::tm tm = localTm(t, &ns);
  return dateTime(tm, '-', 'T') + zone(tm);
}

std::string FormatRFC3339Milli(TimePoint t) {
  long ns;
  std::tm tm = localTm(t, &ns);
  return fmt::format("{}.{:03}{}", dateTime(tm, '-', 'T'), ns / 1000000, zone(tm));
}

std::string FormatRFC3339Nano(TimePoint t) {
  long ns;
  std::tm tm = localTm(t, &ns);
  std::string out = dateTime(tm, '-', 'T');
  if (ns != 0) {
    // Nine zero-padded digits with the trailing zeros cut: 120000000 ns becomes ".12". Zero
    // nanoseconds writes no fraction at all.
    std::string f = fmt::format("{:09}", ns);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + zone(tm);
}

std::string FormatDateTime(TimePoint t) {
  long ns;
  std::tm tm = localTm(t, &ns);
  return dateTime(tm, '/', ' ');
}

}  // namespace common::log
