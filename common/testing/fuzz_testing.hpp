// What the fuzz targets share: the input taken apart into the pieces a
// target needs. Two forms, both easy to write seeds in by hand:
//   - text targets cut their input at a separator line, "\n--\n" (a request
//     line, then a header, then a body, say): Parts;
//   - binary targets read it front to back with FuzzInput: single bytes
//     that choose a variant, and records of a 2-byte big-endian length and
//     that many bytes (fewer at the end of the input).
// Every read gives what is left when the input runs short, never fails and
// never reads past the end, so any input is a valid one. A property a
// target checks fails with FuzzCheck.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace common::testing {

// A property of the code under test: when it does not hold, the run ends
// as a crash (abort), which libFuzzer and the replay report with the input.
inline void FuzzCheck(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view FuzzText(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

inline constexpr std::string_view kFuzzSeparator = "\n--\n";

// The input cut at each separator line into at most `count` parts; the last
// part takes the rest, separators included. Missing parts are empty.
inline std::vector<std::string_view> Parts(std::string_view text, size_t count,
                                           std::string_view sep = kFuzzSeparator) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  out.push_back(text);
  out.resize(count);
  return out;
}

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : text_(FuzzText(data, size)) {}
  explicit FuzzInput(std::string_view text) : text_(text) {}

  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }

  // The next byte; 0 at the end.
  uint8_t Byte() {
    if (text_.empty()) return 0;
    auto b = static_cast<uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  // The next two bytes, big-endian.
  uint16_t U16() {
    uint16_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  // The next n bytes, or what is left.
  std::string_view Bytes(size_t n) {
    std::string_view out = text_.substr(0, n);
    text_.remove_prefix(out.size());
    return out;
  }
  // A record: a 2-byte big-endian length, then that many bytes.
  std::string_view Record() { return Bytes(U16()); }
  std::string_view Rest() { return Bytes(text_.size()); }

 private:
  std::string_view text_;
};

// The input of a binary target that reads one byte first (the variant, the
// operation or a piece size) and takes the rest as it stands.
struct LeadByte {
  uint8_t byte;
  std::string_view rest;
};
inline LeadByte SplitLeadByte(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t first = in.Byte();
  return {first, in.Rest()};
}

}  // namespace common::testing
