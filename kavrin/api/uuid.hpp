// The node and lab id: 16 bytes, written as canonical lower-case text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace kavrin {

class UUID {
 public:
  UUID() = default;  // the all-zero id
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Parses every form clients send: canonical, 32 bare hex digits,
  // "urn:uuid:" + canonical, and canonical between any two characters
  // (braces by convention); hex digits of either case.
  static common::Result<UUID> Parse(std::string_view text);

  // 36 characters: lower-case hex in groups of 8-4-4-4-12.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Leaves *this unchanged on failure.
  common::Error UnmarshalText(std::string_view text);
  // The canonical text as a JSON text, quotes included.
  std::string MarshalJSON() const;
  // `data` is one JSON value, which must be a text holding a UUID.
  common::Error UnmarshalJSON(std::string_view data);

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A random version-4 id from the system's cryptographic random source.
UUID NewUUID();

}  // namespace kavrin

template <>
struct std::hash<kavrin::UUID> {
  size_t operator()(const kavrin::UUID& u) const noexcept {
    size_t h = 1469598103934665603ull;
    for (uint8_t b : u.Bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
