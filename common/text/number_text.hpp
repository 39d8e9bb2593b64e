// Shortest texts of floating-point numbers: the fewest significant digits
// that read back to the same value, laid out by one of two rules.
//
//   - FormatG is the rule of the texts people read (template output, the
//     request validator's refusals): exponent form below 1e-4 and from 1e+06
//     up, with a signed exponent of at least two digits ("1e+06", "1e-05");
//     NaN and infinities as "NaN", "+Inf", "-Inf".
//   - The JSON writer (common/json) lays the same digits out by the rule its
//     peers' parsers were written against: plain digits from 1e-6 up to
//     1e21, the exponent without a padding zero ("1e-7", "1e+21"), and no
//     text at all for NaN and infinities, which JSON cannot carry. The two
//     rules differ on purpose: a JSON reader takes either form, but peers
//     compare some documents byte for byte, and people read 1e+06 where
//     JSON has 1000000.
//
// Both rules share ShortestDecimal and the two layouts below.
#pragma once

#include <string>

namespace common::text {

// A finite number as its shortest round-trip digits:
// value = (negative ? -1 : 1) * d0.d1d2... * 10^exponent.
struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading zero; "0" for zero
  int exponent = 0;    // decimal exponent of the first digit
};

// The shortest digits that read back to `v` as a double (or a float); `v`
// must be finite.
Decimal ShortestDecimal(double v);
Decimal ShortestDecimal(float v);

// Plain notation with zeros as needed: "0.00125", "-64", "18446744073709552000".
std::string FixedText(const Decimal& d);
// Exponent notation, the exponent signed and zero-padded to at least
// `min_exponent_digits`: "1.25e+21" (2), "1e-7" (1).
std::string ExponentText(const Decimal& d, int min_exponent_digits);

// The %g form described above: 64 -> "64", 1e6 -> "1e+06", 0.5 -> "0.5",
// 0.00001 -> "1e-05". The float overload finds the digits of the float, so
// 0.1f is "0.1".
std::string FormatG(double v);
std::string FormatG(float v);

}  // namespace common::text
