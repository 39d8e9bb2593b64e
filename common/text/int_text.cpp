/*
 * Reads signed 64-bit integers in two grammars. ParseBasePrefixedInt64 strips the sign, picks the
 * base from a prefix and checks where underscores stand, then hands the digits to accumulate,
 * which rejects digits outside the base and detects overflow. ParseDecimalInt64 does its own
 * single pass. Both compare the magnitude against a limit that is one larger for negatives, so
 * INT64_MIN can be reached. A failure comes back as value 0 with a reason that IntFailureText
 * words.
 */
#include "common/text/int_text.hpp"

#include <limits>

namespace common::text {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Every other character maps to 99, which is above every base used here (at most 16), so the
  // caller's d >= base check rejects it as a digit.
  return 99;
}

ParsedInt failed(IntFailure f) { return ParsedInt{0, f}; }

// Accumulates `digits` of `base` (underscores already checked and skipped)
// into a value of the sign's range.
ParsedInt accumulate(std::string_view digits, int base, bool negative) {
  // The magnitude limit: the negative range is one larger.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool out_of_range = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return failed(IntFailure::Syntax);
    // Once the value is out of range the loop still checks each remaining character, so a later
    // bad digit reports Syntax rather than Range ("99999999999999999999x").
    if (out_of_range) continue;
    // Tests n*base + d > limit without overflowing. For a positive decimal with n =
    // 922337203685477580, d = 8 gives (limit-8)/10 = 922337203685477579 < n, which is out of
    // range; d = 7 passes and yields exactly INT64_MAX.
    if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      out_of_range = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (out_of_range) return failed(IntFailure::Range);
  if (negative) {
    // 2^63 has no positive int64_t, so negating it would overflow; that one magnitude maps
    // straight to INT64_MIN.
    return ParsedInt{n == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n)};
  }
  return ParsedInt{static_cast<int64_t>(n)};
}

}  // namespace

const char* IntFailureText(IntFailure f) {
  switch (f) {
    case IntFailure::None: return "";
    case IntFailure::Syntax: return "invalid syntax";
    case IntFailure::Range: return "value out of range";
  }
  // Reached only for a value that is none of the three enumerators.
  return "";
}

ParsedInt ParseBasePrefixedInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return failed(IntFailure::Syntax);
  int base = 10;
  bool prefixed = false;  // 0x, 0o or 0b
  // A lone "0" is shorter than two characters and stays decimal zero.
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 folds an ASCII capital to lower case, so 'X', 'O' and 'B' match as well.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      prefixed = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // a leading zero means octal; the zero itself is a digit
    }
  }
  // Underscores only between digits; a base prefix counts as a digit.
  char saw = prefixed ? '0' : '^';  // ^ start, 0 digit, _ underscore
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      // An underscore is allowed only right after a digit or a prefix, so "_1" and "1__0" fail
      // here.
      if (saw != '0') return failed(IntFailure::Syntax);
      saw = '_';
      continue;
    }
    saw = '0';
    any_digit = true;
  }
  // "1_" and "0_" end on an underscore; "0x" and "0b" leave no digit at all.
  if (saw == '_' || !any_digit) return failed(IntFailure::Syntax);
  return accumulate(s, base, negative);
}

ParsedInt ParseDecimalInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return failed(IntFailure::Syntax);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return failed(IntFailure::Syntax);
    auto d = static_cast<uint64_t>(c - '0');
    // Stops at the first overflow, so "99999999999999999999x" reports Range, unlike the
    // base-prefixed grammar.
    if (n > (limit - d) / 10) return failed(IntFailure::Range);
    n = n * 10 + d;
  }
  if (negative) {
    return ParsedInt{n == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n)};
  }
  return ParsedInt{static_cast<int64_t>(n)};
}

}  // namespace common::text
