/*
 * Finds the shortest round-trip digits of a double or a float with std::to_chars in scientific
 * form. It splits that text into a sign, a digit string and an exponent, then lays the resulting
 * Decimal out in plain or exponent notation. FormatG chooses between the two layouts by the
 * exponent, and it handles NaN and infinities before any digits are sought.
 */
#include "common/text/number_text.hpp"

#include <charconv>
#include <cmath>

namespace common::text {

namespace {

// std::to_chars in scientific form finds the shortest digits:
// "[-]d[.ddd]e(+|-)dd".
Decimal fromScientific(const char* first, const char* last) {
  Decimal d;
  const char* p = first;
  if (p < last && *p == '-') {
    d.negative = true;
    ++p;
  }
  // Digits are kept and the point is dropped, so "-1.25e-03" yields digits "125", and the code
  // below reads exponent -3.
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.') d.digits.push_back(*p);
  }
  if (p < last) {
    ++p;
    if (p < last && *p == '+') ++p;  // from_chars takes a minus sign only
    std::from_chars(p, last, d.exponent);
  }
  return d;
}

template <typename F>
Decimal shortest(F v) {
  // A double's shortest scientific text has at most 17 digits plus a sign, a point and a
  // five-character exponent such as "e-308", which is well under 64.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromScientific(buf, r.ptr);
}

template <typename F>
std::string formatG(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Decimal d = ShortestDecimal(v);
  // 1e6 has exponent 6 and becomes "1e+06", while 999999 has exponent 5 and stays plain. 0.0001
  // (exponent -4) stays "0.0001", while 0.00001 becomes "1e-05".
  if (d.exponent < -4 || d.exponent >= 6) return ExponentText(d, 2);
  return FixedText(d);
}

}  // namespace

Decimal ShortestDecimal(double v) { return shortest(v); }
Decimal ShortestDecimal(float v) { return shortest(v); }

std::string FixedText(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  if (d.exponent < 0) {
    out += "0.";
    // For {"125", -3} this writes "0.", then two zeros, then the digits, giving "0.00125".
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return out;
  }
  auto int_len = static_cast<size_t>(d.exponent) + 1;
  // With digits "1" and exponent 21, int_len is 22, so 21 zeros are padded. With "15" and exponent
  // 0, the point goes after the first digit: "1.5".
  if (d.digits.size() <= int_len) {
    out += d.digits;
    out.append(int_len - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, int_len);
    out += '.';
    out.append(d.digits, int_len, std::string::npos);
  }
  return out;
}

std::string ExponentText(const Decimal& d, int min_exponent_digits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.empty() ? "0" : d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  std::string e = std::to_string(d.exponent < 0 ? -static_cast<long>(d.exponent) : d.exponent);
  // Exponent 5 with a minimum of two digits is padded to "05"; an exponent of 100 is written as it
  // is.
  if (static_cast<int>(e.size()) < min_exponent_digits) {
    out.append(static_cast<size_t>(min_exponent_digits) - e.size(), '0');
  }
  out += e;
  return out;
}

std::string FormatG(double v) { return formatG(v); }
std::string FormatG(float v) { return formatG(v); }

}  // namespace common::text
