// The one walk over a netlink attribute list, shared by every reader of the
// radio side's generic-netlink messages: the hwsim frame operations
// (hwsim_message.hpp) and the wireless dump decoder
// (zephrin/wireless/wireless_dump.hpp).
//
// An attribute is a u16 length (its 4-byte header included, the padding
// not), a u16 type (compared whole: flag bits are not masked) and its
// payload; the next one starts at the length rounded up to a multiple of 4.
// Multi-byte fields are little-endian.
//
// The walk starts at `from` and goes on while the offset is below `limit`
// (a message's total length field, the buffer's size, or the smaller of
// the two: each reader says). It never reads outside `data`: it stops at an
// attribute whose header does not fit in the data, or whose length is below
// 4 or whose end lies beyond the data, and reports which, so that each
// reader logs its own words for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zephrin::netlink {

using ByteView = std::span<const uint8_t>;

inline constexpr size_t kAttrHeaderBytes = 4;

inline uint16_t ReadU16(ByteView b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

inline uint32_t ReadU32(ByteView b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

inline void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline size_t AlignAttr(size_t n) { return (n + 3) & ~size_t{3}; }

// One attribute of a walk.
struct Attr {
  size_t offset = 0;   // of its header in the walked data
  uint16_t length = 0;
  uint16_t type = 0;
  ByteView payload;    // length - 4 bytes
};

// How a walk ended.
struct WalkEnd {
  enum class Why {
    Limit,        // the offset reached the limit
    ShortHeader,  // fewer than 4 bytes left for the next header
    BadLength,    // an attribute shorter than its header, or running past the data
    Stopped,      // the visitor asked to stop
  };
  Why why = Why::Limit;
  // The offset the walk ended at: past the last attribute taken (padding
  // included, so possibly up to 3 bytes past the data), or that of the
  // attribute that ended it.
  size_t offset = 0;
  uint16_t length = 0;  // with BadLength: the attribute's length and type
  uint16_t type = 0;
};

// Calls visit(const Attr&) for each attribute in turn; a visitor that
// returns false ends the walk there (Stopped, at that attribute's offset).
template <typename Visit>
WalkEnd WalkAttributes(ByteView data, size_t from, uint64_t limit, Visit&& visit) {
  size_t off = from;
  while (off < limit) {
    if (off > data.size() || data.size() - off < kAttrHeaderBytes) return {WalkEnd::Why::ShortHeader, off};
    const uint16_t len = ReadU16(data, off);
    const uint16_t type = ReadU16(data, off + 2);
    if (len < kAttrHeaderBytes || len > data.size() - off) return {WalkEnd::Why::BadLength, off, len, type};
    if (!visit(Attr{off, len, type, data.subspan(off + kAttrHeaderBytes, len - kAttrHeaderBytes)}))
      return {WalkEnd::Why::Stopped, off};
    off += AlignAttr(len);
  }
  return {WalkEnd::Why::Limit, off};
}

}  // namespace zephrin::netlink
