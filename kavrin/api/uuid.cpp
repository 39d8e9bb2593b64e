#include "kavrin/api/uuid.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/json/reader.hpp"

namespace kavrin {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte i of the id starts at this offset of the canonical text.
constexpr int kCanonicalOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at s[i]; width 0 when the byte starts none.
char32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  width = 0;
  if (c < 0x80) {
    width = 1;
    return c;
  }
  size_t n;
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  width = n;
  return r;
}

// Go's unicode.IsPrint for the runes above ASCII, close enough for error
// texts: separators other than the ASCII space, format and control characters,
// private use and non-characters are escaped.
bool printableNonAscii(char32_t r) {
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t width;
    char32_t r = decodeRune(s, i, width);
    if (width == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && printableNonAscii(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

common::Result<UUID> UUID::Parse(std::string_view s) {
  std::array<uint8_t, 16> b{};
  auto format_error = [] { return common::Error::New("invalid UUID format"); };
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!equalFoldAscii(s.substr(0, 9), "urn:uuid:")) {
        return common::Errorf("invalid urn prefix: {}", QuoteText(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      // Any one character on each side; braces by convention.
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return format_error();
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return UUID(b);
    default:
      return common::Errorf("invalid UUID length: {}", s.size());
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return format_error();
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexValue(s[kCanonicalOffsets[i]]), lo = hexValue(s[kCanonicalOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return format_error();
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return UUID(b);
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  for (size_t i = 0; i < 16; ++i) {
    out[kCanonicalOffsets[i]] = kHex[bytes_[i] >> 4];
    out[kCanonicalOffsets[i] + 1] = kHex[bytes_[i] & 0xF];
  }
  return out;
}

common::Error UUID::UnmarshalText(std::string_view text) {
  auto r = Parse(text);
  if (!r) return r.error();
  *this = *r;
  return {};
}

std::string UUID::MarshalJSON() const { return "\"" + String() + "\""; }

common::Error UUID::UnmarshalJSON(std::string_view data) {
  auto v = common::json::Parse(data);
  if (!v) return v.error();
  if (!v->is_string()) return common::json::TypeError(*v, {}, "api.UUID");
  return UnmarshalText(std::string_view(v->get_string()));
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

UUID NewUUID() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < b.size()) {
    // Kernels without getrandom(2): the same source through the device.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && got < b.size()) {
      ssize_t n = ::read(fd, b.data() + got, b.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  }
  if (got < b.size()) {
    // Ids made from anything less than the random source could collide
    // with other nodes' ids; there is no sane way to go on.
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10 (RFC 9562)
  return UUID(b);
}

}  // namespace kavrin
