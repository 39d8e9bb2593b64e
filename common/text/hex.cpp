/*
 * Converts between bytes and hex digits and applies RFC 3986 percent escaping: PercentEscape
 * writes each byte it does not keep as '%' and two upper-case digits through AppendHexByte, and
 * PercentUnescape reads them back with HexValue.
 */
#include "common/text/hex.hpp"

#include <fmt/format.h>

namespace common::text {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHexByte(std::string& out, uint8_t b, bool upper) {
  const char* digits = upper ? kUpperHexDigits : kLowerHexDigits;
  // The high nibble comes first: 0x2F gives "2f", or "2F" with upper.
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xF]);
}

std::string PercentEscape(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      AppendHexByte(out, c, true);
    }
  }
  return out;
}

common::Result<std::string> PercentUnescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more bytes that are both hex digits: "a%4" fails at i=1 because i+2 is
      // not below the size 3.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return common::Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      }
      // For example, "%2f" gives 2*16+15 = 47, '/'.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace common::text
