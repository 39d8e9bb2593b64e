#include "common/text/duration_text.hpp"

#include <cstdint>

namespace common::text {

namespace {

// The last `prec` digits of v as a fraction (".5", trailing zeros and a bare
// dot left out), and v / 10^prec in *whole.
std::string fraction(uint64_t v, int prec, uint64_t* whole) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  *whole = v;
  return print ? "." + digits : std::string();
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude, also of the most negative count.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  uint64_t whole = 0;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    std::string frac = fraction(u, 3, &whole);
    out = std::to_string(whole) + frac + "\xc2\xb5s";  // µs
  } else if (u < 1000000000) {
    std::string frac = fraction(u, 6, &whole);
    out = std::to_string(whole) + frac + "ms";
  } else {
    std::string frac = fraction(u, 9, &whole);
    out = std::to_string(whole % 60) + frac + "s";
    whole /= 60;
    if (whole > 0) {
      out = std::to_string(whole % 60) + "m" + out;
      whole /= 60;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace common::text
