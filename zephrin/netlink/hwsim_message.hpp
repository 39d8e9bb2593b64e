// Reading and rewriting the mac80211_hwsim generic-netlink messages that the
// radio side carries inside "sendFrame" and "injectFrame".
//
// Layout (every multi-byte field little-endian):
//   0  u32 total length      4 u16 type   6 u16 flags   8 u32 seq   12 u32 port
//   16 u8 genl command       17 u8 genl version         18 u16 reserved
//   20 attributes: u16 length (header included, padding excluded), u16 type,
//      payload; the next attribute starts at the length rounded up to 4.
//
// The walks (attributes.hpp) never read outside the buffer: an attribute's
// header and its whole length must lie inside the buffer before anything of
// it is read. A type is compared as a whole 16-bit value, so a type with
// NLA_F_NESTED or NLA_F_NET_BYTEORDER set matches none of the numbers below.
// A 32-bit attribute counts only when its length is at least 8.
//
// None of the operations fails: a short or malformed message gives defaults,
// "not found" or no payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephrin/netlink/attributes.hpp"

namespace zephrin::netlink {

using Bytes = std::vector<uint8_t>;

struct SignalAndFreq {
  int32_t signal = 0;     // dBm; 0 when the message has no usable signal attribute
  int32_t frequency = 0;  // MHz (the attribute's bits); 0 when absent
  bool found = false;     // a signal or a frequency attribute was found
  bool operator==(const SignalAndFreq&) const = default;
};

// What the live feed shows of one frame.
struct HwsimFrameInfo {
  Bytes FrameData;          // payload of the last HWSIM_ATTR_FRAME, possibly empty
  uint32_t Frequency = 2412;  // MHz; 2412 without a usable frequency attribute
  int32_t Signal = -50;       // dBm; -50 without a usable signal attribute
  uint32_t Rate = 60;         // 60 without a usable rate attribute
  bool operator==(const HwsimFrameInfo&) const = default;
};

// Signal and frequency of a frame; a later attribute replaces an earlier one.
// Walks up to the total length field (and the buffer's end).
SignalAndFreq extractSignalAndFreq(ByteView message);

// The message for one receiver: every usable HWSIM_ATTR_SIGNAL of `message`
// is overwritten with `new_signal` in place (so `message` must be the
// caller's own copy), and the result is a new buffer holding the message up
// to the end of its last valid attribute followed by one fresh signal
// attribute, with the total length field set to match. A message shorter
// than 20 bytes comes back unchanged.
Bytes modifyNetlinkSignal(std::span<uint8_t> message, int32_t new_signal);

// modifyNetlinkSignal done once for all receivers of a frame: the rewritten
// message with the signal 0, its standard base64 text, and where the signal
// values lie in it. Base64 encodes groups of 3 bytes on their own, so a
// receiver's text is this one with only the groups that hold a signal value
// encoded again (AppendSignalledBase64). For a message of at least 20
// bytes; it logs nothing.
struct SignalTemplate {
  Bytes message;
  std::string base64;
  std::vector<size_t> signals;  // offsets of the 4-byte signal values in `message`
};
SignalTemplate makeSignalTemplate(ByteView message);
// The base64 text of modifyNetlinkSignal(a copy of the frame's message,
// `signal`), appended to `out`.
void AppendSignalledBase64(std::string& out, const SignalTemplate& t, int32_t signal);
// The message as modifyNetlinkSignal leaves the caller's copy: every usable
// signal attribute set to `signal`; it logs nothing.
Bytes withSignal(ByteView message, int32_t signal);

// The feed record of a frame, or none when the message carries no
// HWSIM_ATTR_FRAME. Walks to the buffer's end; the total length field is
// not consulted.
std::optional<HwsimFrameInfo> extractHwsimFrameInfo(ByteView message);

// The payload of the first HWSIM_ATTR_FRAME, for the captures: a view into
// `message`, empty when that attribute has length 4; none when the walk
// reaches the total length without one or meets a malformed attribute (both
// logged as WARNING naming the sender's session `client_id`). The captures
// only take a non-empty payload.
std::optional<ByteView> findFramePayload(ByteView message, int64_t client_id);

}  // namespace zephrin::netlink
