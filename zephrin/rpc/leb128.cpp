#include "zephrin/rpc/leb128.hpp"

namespace zephrin::rpc {

void AppendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

UvarintDecoder::State UvarintDecoder::Feed(uint8_t byte) {
  // The tenth byte holds only bit 63: anything above 1 there, or an eleventh
  // byte, would overflow 64 bits.
  if (n_ == 9 && byte > 1) return State::Invalid;
  value_ |= static_cast<uint64_t>(byte & 0x7F) << (7 * n_);
  ++n_;
  if ((byte & 0x80) == 0) return State::Done;
  if (n_ == 10) return State::Invalid;
  return State::NeedMore;
}

}  // namespace zephrin::rpc
