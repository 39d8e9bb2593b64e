#include "common/text/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace common::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

common::Error illegal(size_t at) {
  return common::Error::New(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

void Base64Append(std::string& out, std::span<const uint8_t> d) {
  // Every frame is encoded once per receiver: written by index into room
  // made at once rather than appended to.
  const size_t at = out.size();
  out.resize(at + (d.size() + 2) / 3 * 4, '=');
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3, o += 4) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (size_t rest = d.size() - i; rest > 0) {
    uint32_t v = uint32_t{d[i]} << 16;
    if (rest == 2) v |= uint32_t{d[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
}

std::string Base64Encode(std::span<const uint8_t> d) {
  std::string out;
  Base64Append(out, d);
  return out;
}

common::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // Whole groups of four symbols straight into the output; the first group
  // with anything else (padding, a line break, a bad byte) and all after it
  // take the careful way below.
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t i = 0, o = 0;
  for (; i + 4 <= text.size(); i += 4, o += 3) {
    const int8_t a = kTable[static_cast<uint8_t>(text[i])], b = kTable[static_cast<uint8_t>(text[i + 1])],
                 c = kTable[static_cast<uint8_t>(text[i + 2])], d = kTable[static_cast<uint8_t>(text[i + 3])];
    if ((a | b | c | d) < 0) break;
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    out[o] = static_cast<uint8_t>(v >> 16);
    out[o + 1] = static_cast<uint8_t>(v >> 8);
    out[o + 2] = static_cast<uint8_t>(v);
  }
  out.resize(o);
  uint32_t quad[4];
  size_t positions[4];
  int n = 0;
  bool ended = false;  // padding seen: only line breaks may follow
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return illegal(i);
    if (c == '=') {
      // Padding completes a group of 2 or 3 symbols; it must be exactly the
      // missing symbols and end the text.
      if (n < 2) return illegal(i);
      size_t j = i + 1;
      if (n == 2) {
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size() || text[j] != '=') return illegal(j >= text.size() ? i : j);
        i = j;
      }
      const uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (n == 3 ? quad[2] << 6 : 0);
      out.push_back(static_cast<uint8_t>(v >> 16));
      if (n == 3) out.push_back(static_cast<uint8_t>(v >> 8));
      n = 0;
      ended = true;
      continue;
    }
    const int8_t s = kTable[static_cast<uint8_t>(c)];
    if (s < 0) return illegal(i);
    positions[n] = i;
    quad[n++] = static_cast<uint32_t>(s);
    if (n == 4) {
      const uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
      n = 0;
    }
  }
  // An unfinished group without its padding.
  if (n != 0) return illegal(n == 1 ? positions[0] : text.size());
  return out;
}

}  // namespace common::text
