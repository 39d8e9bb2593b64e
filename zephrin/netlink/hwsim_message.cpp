#include "zephrin/netlink/hwsim_message.hpp"

#include <algorithm>
#include <cstring>

#include "zephrin/types/hwsim.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::netlink {

using namespace zephrin::types;

namespace {

uint16_t readU16(ByteView b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

uint32_t readU32(ByteView b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

void writeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The total length field, compared with offsets as a whole number: a value
// larger than the buffer only lets the buffer's own end stop a walk.
uint64_t totalLength(ByteView b) { return readU32(b, 0); }

// Where the rewrite's walk stops: the end of the last valid attribute
// (padding included) or the offset of the first one that is not right.
// `on_signal` sees every usable signal attribute on the way.
template <typename Fn>
size_t walkForRewrite(ByteView b, Fn&& on_signal) {
  const uint64_t total = totalLength(b);
  size_t off = NL_ATTR_OFFSET;
  while (off < total && off < b.size() && off + NLA_HDRLEN <= b.size()) {
    const uint16_t len = readU16(b, off);
    const uint16_t type = readU16(b, off + 2);
    if (len < NLA_HDRLEN || off + len > b.size()) break;
    if (type == HWSIM_ATTR_SIGNAL && len >= 8) on_signal(off);
    off += align4(len);
  }
  return off;
}

}  // namespace

SignalAndFreq extractSignalAndFreq(ByteView b) {
  if (b.size() < NL_ATTR_OFFSET) {
    ZLOG_V(4, "extractSignalAndFreq: packet too short ({} bytes)", b.size());
    return {};
  }
  const uint64_t total = totalLength(b);
  ZLOG_V(4, "extractSignalAndFreq: parsing packet len={}, nlmsg_len={}", b.size(), total);
  SignalAndFreq r;
  bool signal_found = false, freq_found = false;
  size_t off = NL_ATTR_OFFSET;
  while (off < total && off < b.size()) {
    if (off + NLA_HDRLEN > b.size()) {
      ZLOG_V(4, "extractSignalAndFreq: offset {} exceeds packet length {}", off, b.size());
      break;
    }
    const uint16_t len = readU16(b, off);
    const uint16_t type = readU16(b, off + 2);
    ZLOG_V(4, "extractSignalAndFreq: attribute type=0x{:x}, len={} at offset {}", type, len, off);
    if (len < NLA_HDRLEN || off + len > b.size()) {
      ZLOG_V(4, "extractSignalAndFreq: invalid attribute len={} at offset {}", len, off);
      break;
    }
    if (type == HWSIM_ATTR_SIGNAL && len >= 8) {
      r.signal = static_cast<int32_t>(readU32(b, off + NLA_HDRLEN));
      signal_found = true;
      ZLOG_V(4, "extractSignalAndFreq: found signal={}", r.signal);
    } else if (type == HWSIM_ATTR_FREQ && len >= 8) {
      r.frequency = static_cast<int32_t>(readU32(b, off + NLA_HDRLEN));
      freq_found = true;
      ZLOG_V(4, "extractSignalAndFreq: found freq={}", r.frequency);
    }
    off += align4(len);
  }
  r.found = signal_found || freq_found;
  ZLOG_V(4, "extractSignalAndFreq: result signalFound={}, freqFound={}, found={}", signal_found,
         freq_found, r.found);
  return r;
}

Bytes modifyNetlinkSignal(std::span<uint8_t> message, int32_t new_signal) {
  ZLOG_V(5, "modifyNetlinkSignal called with newSignal = {} dBm", new_signal);
  if (message.size() < NL_ATTR_OFFSET) return Bytes(message.begin(), message.end());

  ByteView view(message.data(), message.size());
  walkForRewrite(view, [&](size_t off) {
    uint8_t* p = message.data() + off + NLA_HDRLEN;
    const uint32_t old = readU32(view, off + NLA_HDRLEN);
    ZLOG_V(5, "Found existing signal attribute - original: 0x{:08X} ({}), modifying to: {} dBm", old,
           static_cast<int32_t>(old), new_signal);
    writeU32(p, static_cast<uint32_t>(new_signal));
    ZLOG_V(5, "Modified existing signal attribute to {} dBm", new_signal);
  });
  const size_t end = walkForRewrite(view, [](size_t) {});

  // The walk may stop up to 3 bytes past the buffer (an unpadded last
  // attribute); those bytes stay zero in the new message.
  Bytes out(end + 8, 0);
  std::memcpy(out.data(), message.data(), std::min(end, message.size()));
  uint8_t* attr = out.data() + end;
  attr[0] = 8;
  attr[1] = 0;
  attr[2] = static_cast<uint8_t>(HWSIM_ATTR_SIGNAL);
  attr[3] = 0;
  writeU32(attr + 4, static_cast<uint32_t>(new_signal));
  writeU32(out.data(), static_cast<uint32_t>(out.size()));
  ZLOG_V(5, "Added new signal attribute with value {} dBm, new message length: {}", new_signal,
         out.size());
  return out;
}

std::optional<HwsimFrameInfo> extractHwsimFrameInfo(ByteView b) {
  if (b.size() < NL_ATTR_OFFSET) return std::nullopt;
  HwsimFrameInfo info;
  bool have_frame = false;
  size_t off = NL_ATTR_OFFSET;
  while (off < b.size() && off + NLA_HDRLEN <= b.size()) {
    const uint16_t len = readU16(b, off);
    const uint16_t type = readU16(b, off + 2);
    if (len < NLA_HDRLEN || off + len > b.size()) break;
    const size_t payload = off + NLA_HDRLEN;
    switch (type) {
      case HWSIM_ATTR_FRAME:
        info.FrameData.assign(b.begin() + payload, b.begin() + off + len);
        have_frame = true;
        break;
      case HWSIM_ATTR_RX_RATE:
        if (len >= 8) info.Rate = readU32(b, payload);
        break;
      case HWSIM_ATTR_SIGNAL:
        if (len >= 8) info.Signal = static_cast<int32_t>(readU32(b, payload));
        break;
      case HWSIM_ATTR_FREQ:
        if (len >= 8) info.Frequency = readU32(b, payload);
        break;
      default:
        break;
    }
    off += align4(len);
  }
  if (!have_frame) return std::nullopt;
  return info;
}

std::optional<ByteView> findFramePayload(ByteView b, int64_t client_id) {
  if (b.size() < 4) return std::nullopt;  // not even a total length field
  const uint64_t total = totalLength(b);
  size_t off = NL_ATTR_OFFSET;
  while (off < total) {
    if (off + NLA_HDRLEN > b.size()) {
      ZLOG_WARNING("Client {}: Attribute header at offset {} exceeds message buffer length ({} bytes)",
                   client_id, off, b.size());
      return std::nullopt;
    }
    const uint16_t len = readU16(b, off);
    const uint16_t type = readU16(b, off + 2);
    if (len < NLA_HDRLEN || off + len > b.size()) {
      ZLOG_WARNING("Client {}: Attribute at offset {} has invalid length {} (buffer size: {} bytes)",
                   client_id, off, len, b.size());
      return std::nullopt;
    }
    if (type == HWSIM_ATTR_FRAME) return b.subspan(off + NLA_HDRLEN, len - NLA_HDRLEN);
    off += align4(len);
  }
  return std::nullopt;
}

}  // namespace zephrin::netlink
