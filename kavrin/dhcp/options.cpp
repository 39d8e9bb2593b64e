/*
 * Converts between a DHCPv4 option area and a map from code to data, and decodes the data of
 * single options. ParseOptions merges repeated codes by appending, so the decoders see one
 * concatenated value. AppendOption splits long values into repeated pieces for sending.
 * DecodeDomainSearch follows compression pointers; EncodeDomainSearch writes none.
 */
#include "kavrin/dhcp/options.hpp"

#include <fmt/format.h>

namespace kavrin::dhcp {

namespace {

// RFC 1035 2.3.4: names of at most 255 bytes.
constexpr size_t kMaxName = 255;
// The top two bits of a length byte mark a compression pointer
// (RFC 1035 4.1.4); 01 and 10 are reserved.
constexpr uint8_t kPointerBits = 0xC0;

}  // namespace

std::string Ip4Text(const Ip4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

common::Result<Options> ParseOptions(ByteView area) {
  Options out;
  size_t i = 0;
  while (i < area.size()) {
    const uint8_t code = area[i];
    if (code == kOptionPad) {
      ++i;
      continue;
    }
    if (code == kOptionEnd) break;
    // A last byte that is neither pad nor end has no length byte to read.
    if (i + 1 >= area.size()) return common::Errorf("malformed options: option {} has no length", code);
    const size_t len = area[i + 1];
    if (i + 2 + len > area.size()) {
      return common::Errorf("malformed options: option {} of {} bytes runs past the end", code, len);
    }
    // operator[] creates the entry on first sight and a repeated code appends to it; e.g. area
    // {53,1,5,255} gives out[53] = {5}, and the end byte stops the loop.
    auto& data = out[code];
    data.insert(data.end(), area.begin() + i + 2, area.begin() + i + 2 + len);
    i += 2 + len;
  }
  return out;
}

void AppendOption(Bytes& out, uint8_t code, ByteView data) {
  size_t at = 0;
  // A do-while, so empty data still yields one option of length 0; 300 bytes become pieces of 255
  // and 45.
  do {
    const size_t n = std::min<size_t>(255, data.size() - at);
    out.push_back(code);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    at += n;
  } while (at < data.size());
}

std::optional<Ip4> DecodeAddress(ByteView data) {
  if (data.size() != 4) return std::nullopt;
  return Ip4{data[0], data[1], data[2], data[3]};
}

std::vector<Ip4> DecodeAddressList(ByteView data) {
  std::vector<Ip4> out;
  if (data.size() % 4 != 0) return out;
  for (size_t i = 0; i < data.size(); i += 4) out.push_back(Ip4{data[i], data[i + 1], data[i + 2], data[i + 3]});
  return out;
}

std::optional<uint8_t> DecodeByte(ByteView data) {
  if (data.size() != 1) return std::nullopt;
  return data[0];
}

std::string DecodeText(ByteView data) {
  std::string s(data.begin(), data.end());
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

common::Result<std::vector<std::string>> DecodeDomainSearch(ByteView data) {
  std::vector<std::string> names;
  size_t next = 0;  // where the next name starts
  while (next < data.size()) {
    std::string name;
    size_t i = next;
    bool jumped = false;
    size_t bound = 0;  // a pointer must point before this: itself at first, then the last target
    // Example: data 03 'foo' 00 03 'bar' C0 00 gives 'foo' with next at 5. Then 'bar', whose
    // pointer at 9 targets 0, below bound 9. So next becomes 11, and the labels at 0 add 'foo' to
    // give 'bar.foo'.
    for (;;) {
      if (i >= data.size()) return common::Errorf("search list: name at {} runs past the end", next);
      const uint8_t len = data[i];
      if (len == 0) {
        // After a jump the zero byte ends a chain elsewhere in the data, so next stays just after
        // the pointer that started it.
        if (!jumped) next = i + 1;
        break;
      }
      if ((len & kPointerBits) == kPointerBits) {
        if (i + 1 >= data.size()) return common::Errorf("search list: pointer at {} runs past the end", i);
        const size_t target = (static_cast<size_t>(len & ~kPointerBits) << 8) | data[i + 1];
        // Only the first pointer is bounded by its own position; each later one must point below
        // the previous target, so targets strictly decrease and a loop cannot repeat.
        if (!jumped) bound = i;
        if (target >= bound) return common::Errorf("search list: pointer at {} does not point back", i);
        if (!jumped) next = i + 2;
        jumped = true;
        bound = target;
        i = target;
        continue;
      }
      // A length above 63 has one of the top bits set: the reserved types.
      if ((len & kPointerBits) != 0) return common::Errorf("search list: reserved label type at {}", i);
      if (i + 1 + len > data.size()) return common::Errorf("search list: label at {} runs past the end", i);
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(data.data() + i + 1), len);
      if (name.size() > kMaxName) return common::Errorf("search list: name at {} is longer than 255 bytes", next);
      i += 1 + len;
    }
    names.push_back(std::move(name));
  }
  return names;
}

Bytes EncodeDomainSearch(const std::vector<std::string>& names) {
  Bytes out;
  for (const auto& name : names) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + start, name.begin() + dot);
      start = dot + 1;
    }
    out.push_back(0);
  }
  return out;
}

}  // namespace kavrin::dhcp
