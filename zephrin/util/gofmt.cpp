/*
 * Quotes text for log lines and error messages. Printable ASCII and printable, valid UTF-8 are
 * copied as they are. Control bytes, invisible or direction-changing code points and invalid bytes
 * become escapes. utf8At checks one sequence at a time: its lead-byte ranges and narrowed
 * second-byte bounds refuse overlong forms, surrogates and code points above U+10FFFF. printable
 * then decides whether the decoded code point is shown.
 */
#include "zephrin/util/gofmt.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zephrin::util {

namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the
// bytes there are not one.
size_t utf8At(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const uint8_t c0 = b(i);
  // Lead bytes C0 and C1 could only begin overlong two-byte forms, so valid two-byte sequences
  // start at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(i + 1)) {
    cp = ((c0 & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  // After E0 the second byte must be at least A0, which rules out overlong forms; after ED it must
  // be at most 9F, which rules out surrogates.
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(i + 1, c0 == 0xE0 ? 0xA0 : 0x80, c0 == 0xED ? 0x9F : 0xBF) &&
      cont(i + 2)) {
    cp = ((c0 & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    return 3;
  }
  // After F0 the second byte must be at least 90, which rules out overlong forms; after F4 it must
  // be at most 8F, which rules out values above U+10FFFF.
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(i + 1, c0 == 0xF0 ? 0x90 : 0x80, c0 == 0xF4 ? 0x8F : 0xBF) &&
      cont(i + 2) && cont(i + 3)) {
    cp = ((c0 & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
         (b(i + 3) & 0x3Fu);
    return 4;
  }
  return 0;
}

// Characters that a terminal would not show as themselves.
bool printable(char32_t cp) {
  // The C1 controls 0x80 to 0x9F count as unprintable along with the ASCII controls and DEL.
  if (cp < 0xA0) return cp >= 0x20 && cp != 0x7F;
  return !(cp == 0xAD || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
           cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xD800 && cp <= 0xDFFF) ||
           cp == 0xFFFE || cp == 0xFFFF);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = utf8At(s, i, cp);
    // An invalid byte is escaped on its own and the scan goes on at the next byte, so a valid
    // sequence after a bad byte is still decoded.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (printable(cp))
      out.append(s.substr(i, n));
    else if (cp <= 0xFFFF)
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    else
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace zephrin::util
