#include "zephrin/netlink/hwsim_message.hpp"

#include <algorithm>
#include <cstring>

#include "common/text/base64.hpp"
#include "zephrin/netlink/attributes.hpp"
#include "zephrin/types/hwsim.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::netlink {

using namespace zephrin::types;

namespace {

using Why = WalkEnd::Why;

// The total length field, compared with offsets as a whole number: a value
// larger than the buffer only lets the buffer's own end stop a walk.
uint64_t totalLength(ByteView b) { return ReadU32(b, 0); }

// The walks that stop at the total length field or at the buffer's end,
// whichever comes first.
uint64_t messageLimit(ByteView b) { return std::min<uint64_t>(totalLength(b), b.size()); }

}  // namespace

SignalAndFreq extractSignalAndFreq(ByteView b) {
  if (b.size() < NL_ATTR_OFFSET) {
    ZLOG_V(4, "extractSignalAndFreq: packet too short ({} bytes)", b.size());
    return {};
  }
  ZLOG_V(4, "extractSignalAndFreq: parsing packet len={}, nlmsg_len={}", b.size(), totalLength(b));
  SignalAndFreq r;
  bool signal_found = false, freq_found = false;
  const WalkEnd end = WalkAttributes(b, NL_ATTR_OFFSET, messageLimit(b), [&](const Attr& a) {
    ZLOG_V(4, "extractSignalAndFreq: attribute type=0x{:x}, len={} at offset {}", a.type, a.length, a.offset);
    if (a.type == HWSIM_ATTR_SIGNAL && a.length >= 8) {
      r.signal = static_cast<int32_t>(ReadU32(a.payload, 0));
      signal_found = true;
      ZLOG_V(4, "extractSignalAndFreq: found signal={}", r.signal);
    } else if (a.type == HWSIM_ATTR_FREQ && a.length >= 8) {
      r.frequency = static_cast<int32_t>(ReadU32(a.payload, 0));
      freq_found = true;
      ZLOG_V(4, "extractSignalAndFreq: found freq={}", r.frequency);
    }
    return true;
  });
  if (end.why == Why::ShortHeader) {
    ZLOG_V(4, "extractSignalAndFreq: offset {} exceeds packet length {}", end.offset, b.size());
  } else if (end.why == Why::BadLength) {
    ZLOG_V(4, "extractSignalAndFreq: attribute type=0x{:x}, len={} at offset {}", end.type, end.length, end.offset);
    ZLOG_V(4, "extractSignalAndFreq: invalid attribute len={} at offset {}", end.length, end.offset);
  }
  r.found = signal_found || freq_found;
  ZLOG_V(4, "extractSignalAndFreq: result signalFound={}, freqFound={}, found={}", signal_found,
         freq_found, r.found);
  return r;
}

namespace {

// Every usable signal attribute of a message of at least 20 bytes takes
// `new_signal`, in place, with modifyNetlinkSignal's log lines when `log`;
// the offsets of the values written go to `signals` when given.
void setSignalAttributes(std::span<uint8_t> message, int32_t new_signal, bool log, std::vector<size_t>* signals) {
  ByteView view(message.data(), message.size());
  WalkAttributes(view, NL_ATTR_OFFSET, messageLimit(view), [&](const Attr& a) {
    if (a.type != HWSIM_ATTR_SIGNAL || a.length < 8) return true;
    if (log) {
      const uint32_t old = ReadU32(a.payload, 0);
      ZLOG_V(5, "Found existing signal attribute - original: 0x{:08X} ({}), modifying to: {} dBm", old,
             static_cast<int32_t>(old), new_signal);
    }
    WriteU32(message.data() + a.offset + kAttrHeaderBytes, static_cast<uint32_t>(new_signal));
    if (signals) signals->push_back(a.offset + kAttrHeaderBytes);
    if (log) ZLOG_V(5, "Modified existing signal attribute to {} dBm", new_signal);
    return true;
  });
}

// The rewrite of modifyNetlinkSignal, with its log lines when `log`; the
// offsets of the signal values written go to `signals` when given.
Bytes rewriteSignal(std::span<uint8_t> message, int32_t new_signal, bool log, std::vector<size_t>* signals) {
  if (log) ZLOG_V(5, "modifyNetlinkSignal called with newSignal = {} dBm", new_signal);
  if (message.size() < NL_ATTR_OFFSET) return Bytes(message.begin(), message.end());

  ByteView view(message.data(), message.size());
  // First walk: every usable signal attribute takes the new value.
  setSignalAttributes(message, new_signal, log, signals);
  // Second walk: where the valid attribute list ends (the end of the last
  // valid attribute, padding included, or the first one that is not right).
  const size_t end = WalkAttributes(view, NL_ATTR_OFFSET, messageLimit(view), [](const Attr&) { return true; }).offset;

  // The walk may stop up to 3 bytes past the buffer (an unpadded last
  // attribute); those bytes stay zero in the new message.
  Bytes out(end + 8, 0);
  std::memcpy(out.data(), message.data(), std::min(end, message.size()));
  uint8_t* attr = out.data() + end;
  attr[0] = 8;
  attr[1] = 0;
  attr[2] = static_cast<uint8_t>(HWSIM_ATTR_SIGNAL);
  attr[3] = 0;
  WriteU32(attr + 4, static_cast<uint32_t>(new_signal));
  if (signals) signals->push_back(end + 4);
  WriteU32(out.data(), static_cast<uint32_t>(out.size()));
  if (log)
    ZLOG_V(5, "Added new signal attribute with value {} dBm, new message length: {}", new_signal, out.size());
  return out;
}

}  // namespace

Bytes modifyNetlinkSignal(std::span<uint8_t> message, int32_t new_signal) {
  return rewriteSignal(message, new_signal, true, nullptr);
}

SignalTemplate makeSignalTemplate(ByteView message) {
  SignalTemplate t;
  Bytes copy(message.begin(), message.end());
  t.message = rewriteSignal(copy, 0, false, &t.signals);
  common::text::Base64Append(t.base64, t.message);
  return t;
}

void AppendSignalledBase64(std::string& out, const SignalTemplate& t, int32_t signal) {
  const size_t at = out.size();
  out += t.base64;
  uint8_t value[4];
  WriteU32(value, static_cast<uint32_t>(signal));
  std::string group;
  for (const size_t s : t.signals) {
    // The groups of 3 bytes that hold bytes s to s + 3.
    for (size_t g = s / 3; g <= (s + 3) / 3 && g * 3 < t.message.size(); ++g) {
      uint8_t bytes[3];
      const size_t n = std::min<size_t>(3, t.message.size() - g * 3);
      for (size_t i = 0; i < n; ++i) {
        const size_t b = g * 3 + i;
        bytes[i] = t.message[b];
        for (const size_t s2 : t.signals)
          if (b >= s2 && b < s2 + 4) bytes[i] = value[b - s2];
      }
      group.clear();
      common::text::Base64Append(group, std::span<const uint8_t>(bytes, n));
      std::memcpy(out.data() + at + g * 4, group.data(), group.size());
    }
  }
}

Bytes withSignal(ByteView message, int32_t signal) {
  Bytes copy(message.begin(), message.end());
  if (copy.size() >= NL_ATTR_OFFSET) setSignalAttributes(copy, signal, false, nullptr);
  return copy;
}

std::optional<HwsimFrameInfo> extractHwsimFrameInfo(ByteView b) {
  if (b.size() < NL_ATTR_OFFSET) return std::nullopt;
  HwsimFrameInfo info;
  bool have_frame = false;
  // To the buffer's end: the total length field is not consulted.
  WalkAttributes(b, NL_ATTR_OFFSET, b.size(), [&](const Attr& a) {
    switch (a.type) {
      case HWSIM_ATTR_FRAME:
        info.FrameData.assign(a.payload.begin(), a.payload.end());
        have_frame = true;
        break;
      case HWSIM_ATTR_RX_RATE:
        if (a.length >= 8) info.Rate = ReadU32(a.payload, 0);
        break;
      case HWSIM_ATTR_SIGNAL:
        if (a.length >= 8) info.Signal = static_cast<int32_t>(ReadU32(a.payload, 0));
        break;
      case HWSIM_ATTR_FREQ:
        if (a.length >= 8) info.Frequency = ReadU32(a.payload, 0);
        break;
      default:
        break;
    }
    return true;
  });
  if (!have_frame) return std::nullopt;
  return info;
}

std::optional<ByteView> findFramePayload(ByteView b, int64_t client_id) {
  if (b.size() < 4) return std::nullopt;  // not even a total length field
  std::optional<ByteView> payload;
  // Up to the total length only: a header cut off by the buffer's end is
  // a fault here, not the end of the list.
  const WalkEnd end = WalkAttributes(b, NL_ATTR_OFFSET, totalLength(b), [&](const Attr& a) {
    if (a.type != HWSIM_ATTR_FRAME) return true;
    payload = a.payload;
    return false;
  });
  if (end.why == Why::ShortHeader) {
    ZLOG_WARNING("Client {}: Attribute header at offset {} exceeds message buffer length ({} bytes)", client_id,
                 end.offset, b.size());
  } else if (end.why == Why::BadLength) {
    ZLOG_WARNING("Client {}: Attribute at offset {} has invalid length {} (buffer size: {} bytes)", client_id,
                 end.offset, end.length, b.size());
  }
  return payload;
}

}  // namespace zephrin::netlink
