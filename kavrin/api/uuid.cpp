/*
 * Reads the accepted text forms of a UUID into 16 bytes, writes the canonical lower-case form, and
 * makes random version-4 ids. Parse switches on length to strip a urn prefix, strip one wrapping
 * character on each side, or read 32 bare hex digits. It then reads the 36-character layout
 * through kCanonicalOffsets, the table String also uses, so reading and writing share one layout.
 * UnmarshalText assigns only after a successful parse, and UnmarshalJSON goes through it.
 */
#include "kavrin/api/uuid.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/core/quote.hpp"
#include "common/json/reader.hpp"
#include "common/text/hex.hpp"

namespace kavrin {

namespace {

using common::text::HexValue;

// Byte i of the id starts at this offset of the canonical text.
constexpr int kCanonicalOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Case-insensitive for ASCII letters only; all other bytes must match exactly. So "URN:Uuid:"
// equals "urn:uuid:".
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

}  // namespace

common::Result<UUID> UUID::Parse(std::string_view s) {
  std::array<uint8_t, 16> b{};
  auto format_error = [] { return common::Error::New("invalid UUID format"); };
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!equalFoldAscii(s.substr(0, 9), "urn:uuid:")) {
        // Quote escapes the nine bytes, so control and non-text bytes are readable in the message.
        return common::Errorf("invalid urn prefix: {}", common::Quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      // Any one character on each side; braces by convention.
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return format_error();
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return UUID(b);
    default:
      return common::Errorf("invalid UUID length: {}", s.size());
  }
  // The four hyphens are checked first. The offset table skips them when the hex pairs are read.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return format_error();
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[kCanonicalOffsets[i]]), lo = HexValue(s[kCanonicalOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return format_error();
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return UUID(b);
}

std::string UUID::String() const {
  using common::text::kLowerHexDigits;
  std::string out(36, '-');
  for (size_t i = 0; i < 16; ++i) {
    out[kCanonicalOffsets[i]] = kLowerHexDigits[bytes_[i] >> 4];
    out[kCanonicalOffsets[i] + 1] = kLowerHexDigits[bytes_[i] & 0xF];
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
  // A valid JSON value that is not a string becomes a type error naming api.UUID.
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
  // getrandom can return fewer bytes than asked or be interrupted. The loop retries on EINTR and
  // stops on any other error.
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
  // Only the version nibble and the two variant bits are forced; the other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10 (RFC 9562)
  return UUID(b);
}

}  // namespace kavrin
