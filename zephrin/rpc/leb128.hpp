// The length prefix of the radio-side JSON-RPC framing: the byte length of
// each JSON text as an unsigned LEB128 number (7 bits per byte, least
// significant group first, the high bit set on every byte but the last; at
// most 10 bytes for a 64-bit value).
#pragma once

#include <cstdint>
#include <string>

namespace zephrin::rpc {

// The largest message a peer may announce. A session whose peer announces
// more is ended rather than made to allocate what the prefix claims.
inline constexpr uint64_t kMaxMessageBytes = 1u << 20;  // 1 MiB

void AppendUvarint(std::string& out, uint64_t v);

// Feeds prefix bytes one at a time.
class UvarintDecoder {
 public:
  enum class State { NeedMore, Done, Invalid };
  State Feed(uint8_t byte);
  uint64_t Value() const { return value_; }
  void Reset() { *this = UvarintDecoder(); }
  int Bytes() const { return n_; }

 private:
  uint64_t value_ = 0;
  int n_ = 0;  // bytes consumed
};

}  // namespace zephrin::rpc
