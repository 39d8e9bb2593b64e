/*
 * Tests the hwsim message functions against messages built byte by byte, so each case fixes
 * exactly which attributes, lengths and total length the walks meet. `message` assembles a 20-byte
 * header and 4-byte-aligned attributes, and can write a lying attribute length or total length.
 * `s32At` then reads results back at offsets worked out from that layout. The rewrite tests trace
 * where the walk stops and where the fresh signal lands. The template test checks that patching
 * the base64 per receiver gives the same text as encoding modifyNetlinkSignal's whole output, for
 * every case and several signals.
 */
#include "zephrin/netlink/hwsim_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/text/base64.hpp"
#include "zephrin/types/hwsim.hpp"

namespace zephrin::netlink {
namespace {

using namespace zephrin::types;

// The builder's own description of one attribute. When `len` is set it is written instead of 4 +
// payload size, while the payload and padding still follow the real size, so the walks meet a
// malformed length over well-placed bytes.
struct Attr {
  uint16_t type;
  Bytes payload;
  std::optional<uint16_t> len;  // a length field that lies
};

// Little-endian bytes of `v`, matching the message layout.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// A 32-bit attribute; the builder gives it length 8, the smallest that the 32-bit readers accept.
Attr u32(uint16_t type, uint32_t v) { return {type, le32(v), std::nullopt}; }

// A message with a recognisable header (type 0x1d, flags 0x0305, seq 0x0a0b0c0d,
// port 0x11223344, command HWSIM_CMD_FRAME, version 1, reserved 0xbeef) whose
// total length field is the real length unless `total` says otherwise.
Bytes message(const std::vector<Attr>& attrs, std::optional<uint32_t> total = std::nullopt) {
  Bytes m = {0, 0, 0, 0, 0x1d, 0, 0x05, 0x03, 0x0d, 0x0c, 0x0b, 0x0a,
             0x44, 0x33, 0x22, 0x11, HWSIM_CMD_FRAME, 1, 0xef, 0xbe};
  for (const auto& a : attrs) {
    // Header plus payload, padding excluded, as the layout defines; a 7-byte payload gives length
    // 11.
    const uint16_t len = a.len.value_or(static_cast<uint16_t>(4 + a.payload.size()));
    m.push_back(static_cast<uint8_t>(len));
    m.push_back(static_cast<uint8_t>(len >> 8));
    m.push_back(static_cast<uint8_t>(a.type));
    m.push_back(static_cast<uint8_t>(a.type >> 8));
    m.insert(m.end(), a.payload.begin(), a.payload.end());
    while (m.size() % 4) m.push_back(0);
  }
  // A `total` smaller than the message hides the later attributes from walks that stop at the
  // total length; a larger one leaves only the buffer's end to stop them.
  const Bytes t = le32(total.value_or(static_cast<uint32_t>(m.size())));
  std::copy(t.begin(), t.end(), m.begin());
  return m;
}

int32_t s32At(const Bytes& b, size_t off) {
  // The top byte is widened to unsigned before the shift, since shifting an `int` into bit 31
  // would overflow; the cast to int32_t then restores the sign.
  return static_cast<int32_t>(b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) |
                              (static_cast<uint32_t>(b[off + 3]) << 24));
}

// Seven bytes, so the frame attribute is unpadded at length 11 and the next attribute starts after
// a byte of padding.
const Bytes kFrame = {0x08, 0x02, 0x00, 0x00, 0xff, 0xff, 0xff};

TEST(ExtractSignalAndFreq, Table) {
  const struct {
    const char* name;
    Bytes msg;
    SignalAndFreq want;
  } cases[] = {
      {"header only", message({}), {0, 0, false}},
      {"shorter than the header", Bytes(19, 0), {0, 0, false}},
      {"frequency only", message({u32(HWSIM_ATTR_FREQ, 2437)}), {0, 2437, true}},
      {"signal only", message({u32(HWSIM_ATTR_SIGNAL, static_cast<uint32_t>(-30))}), {-30, 0, true}},
      {"both, after a frame",
       message({{HWSIM_ATTR_FRAME, kFrame, {}}, u32(HWSIM_ATTR_SIGNAL, static_cast<uint32_t>(-42)),
                u32(HWSIM_ATTR_FREQ, 5180)}),
       {-42, 5180, true}},
      {"a later attribute replaces an earlier one",
       message({u32(HWSIM_ATTR_FREQ, 2412), u32(HWSIM_ATTR_FREQ, 2462)}), {0, 2462, true}},
      {"signal of length 6 is stepped over", message({{HWSIM_ATTR_SIGNAL, {0xe2, 0xff}, {}}}), {0, 0, false}},
      {"a type with flag bits matches nothing", message({u32(0x8000 | HWSIM_ATTR_FREQ, 2437)}), {0, 0, false}},
      {"bytes behind the total length are ignored",
       message({u32(HWSIM_ATTR_FREQ, 2437), u32(HWSIM_ATTR_SIGNAL, 5)}, 28), {0, 2437, true}},
      {"a total length past the buffer stops at the buffer's end",
       message({u32(HWSIM_ATTR_FREQ, 2437)}, 4096), {0, 2437, true}},
      {"a length below 4 stops the walk",
       message({u32(HWSIM_ATTR_FREQ, 2437), {HWSIM_ATTR_PAD, {}, 2}, u32(HWSIM_ATTR_SIGNAL, 7)}),
       {0, 2437, true}},
      {"an attribute overrunning the buffer stops the walk",
       message({u32(HWSIM_ATTR_FREQ, 2437), {HWSIM_ATTR_SIGNAL, le32(9), 200}}), {0, 2437, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractSignalAndFreq(c.msg), c.want) << c.name;
}

TEST(ExtractSignalAndFreq, TrailingBytesTooShortForAHeader) {
  // Message of 28 bytes plus 2 stray bytes. The walk, limited by the buffer rather than by 4096,
  // reaches offset 28 with too few bytes for a header and stops without error.
  Bytes m = message({u32(HWSIM_ATTR_FREQ, 2437)}, 4096);
  m.push_back(0x08);
  m.push_back(0x00);
  EXPECT_EQ(extractSignalAndFreq(m), (SignalAndFreq{0, 2437, true}));
}

TEST(ModifyNetlinkSignal, HeaderOnlyGetsOneSignalAttribute) {
  Bytes m = message({});
  Bytes out = modifyNetlinkSignal(m, -72);
  // 20-byte header plus the fresh 8-byte signal attribute.
  ASSERT_EQ(out.size(), 28u);
  EXPECT_EQ(s32At(out, 0), 28);
  // From byte 4 only: the total length field changes from 20 to 28.
  EXPECT_TRUE(std::equal(m.begin() + 4, m.end(), out.begin() + 4));  // header carried unchanged
  EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 24), (Bytes{0x08, 0x00, 0x06, 0x00}));
  EXPECT_EQ(s32At(out, 24), -72);
}

TEST(ModifyNetlinkSignal, OverwritesEveryUsableSignalAndAppendsOne) {
  // Frame at 20-32 (11 padded to 12), signal at 32 with its value at 36, frequency at 40-48;
  // old_size is 48, and the fresh value lands at 52.
  Bytes m = message({{HWSIM_ATTR_FRAME, kFrame, {}}, u32(HWSIM_ATTR_SIGNAL, static_cast<uint32_t>(-30)),
                     u32(HWSIM_ATTR_FREQ, 2437)});
  const size_t old_size = m.size();
  Bytes out = modifyNetlinkSignal(m, -72);
  ASSERT_EQ(out.size(), old_size + 8);
  EXPECT_EQ(s32At(out, 0), static_cast<int32_t>(old_size + 8));
  EXPECT_EQ(s32At(out, 36), -72);  // the old attribute, in place
  EXPECT_EQ(s32At(out, old_size + 4), -72);
  EXPECT_EQ(s32At(m, 36), -72);  // written into the caller's copy
  auto sf = extractSignalAndFreq(out);
  EXPECT_EQ(sf, (SignalAndFreq{-72, 2437, true}));
}

TEST(ModifyNetlinkSignal, ShortSignalIsLeftAlone) {
  Bytes m = message({{HWSIM_ATTR_SIGNAL, {0xe2, 0xff}, {}}});
  Bytes out = modifyNetlinkSignal(m, -16);
  // The length-6 signal occupies 20-28 and is stepped over, so its two bytes survive; the fresh
  // attribute goes at 28 and its value at 32.
  ASSERT_EQ(out.size(), 36u);
  EXPECT_EQ(out[24], 0xe2);
  EXPECT_EQ(out[25], 0xff);
  EXPECT_EQ(s32At(out, 32), -16);
}

TEST(ModifyNetlinkSignal, DropsWhatLiesBehindTheTotalLength) {
  // Total length 28 covers only the frequency; the rate attribute at 28-36 is cut off, and the
  // fresh signal attribute takes its place at 28.
  Bytes m = message({u32(HWSIM_ATTR_FREQ, 2437), u32(HWSIM_ATTR_RX_RATE, 3)}, 28);
  Bytes out = modifyNetlinkSignal(m, -10);
  ASSERT_EQ(out.size(), 36u);
  EXPECT_EQ(s32At(out, 0), 36);
  EXPECT_EQ(s32At(out, 24), 2437);
  EXPECT_EQ(out[30], HWSIM_ATTR_SIGNAL);
  EXPECT_EQ(s32At(out, 32), -10);
}

TEST(ModifyNetlinkSignal, WritesOverTheAttributeThatStoppedTheWalk) {
  // The frame attribute at 28 claims length 2, so the walk ends at 28 and the new message stops
  // there: the frame is dropped and the fresh signal is written over its start.
  Bytes m = message({u32(HWSIM_ATTR_FREQ, 2437), {HWSIM_ATTR_FRAME, kFrame, 2}});
  Bytes out = modifyNetlinkSignal(m, -5);
  ASSERT_EQ(out.size(), 36u);
  EXPECT_EQ(Bytes(out.begin() + 28, out.begin() + 32), (Bytes{0x08, 0x00, 0x06, 0x00}));
  EXPECT_EQ(s32At(out, 32), -5);
}

TEST(ModifyNetlinkSignal, UnpaddedLastAttributeLeavesZeroPadding) {
  // Frame attribute of length 5 at offset 20; the walk steps to the next multiple of 4, offset 28,
  // three bytes past the 25-byte buffer.
  Bytes m = message({{HWSIM_ATTR_FRAME, {0xab}, {}}});
  m.resize(25);  // the buffer ends right after the 1-byte payload
  Bytes out = modifyNetlinkSignal(m, 1);
  // 28 + 8: only 25 bytes are copied, so bytes 25-27 are the zeroed padding.
  ASSERT_EQ(out.size(), 36u);
  EXPECT_EQ(out[24], 0xab);
  EXPECT_EQ(Bytes(out.begin() + 25, out.begin() + 28), (Bytes{0, 0, 0}));
  EXPECT_EQ(s32At(out, 32), 1);
}

TEST(ModifyNetlinkSignal, ShortMessageComesBackUnchanged) {
  Bytes m = {1, 2, 3, 4, 5};
  // Below the 20-byte header nothing is walked or appended.
  EXPECT_EQ(modifyNetlinkSignal(m, -1), m);
}

TEST(SignalTemplate, EachReceiversTextIsTheEncodingOfItsRewrittenMessage) {
  // The same unpadded 25-byte message as above, so the appended signal's offset comes from a walk
  // that ends past the buffer.
  Bytes unpadded = message({{HWSIM_ATTR_FRAME, {0xab}, {}}});
  unpadded.resize(25);
  const Bytes big(1500, 0x5a);
  const Bytes header = message({});
  const struct {
    const char* name;
    Bytes msg;
  } cases[] = {
      {"header only", message({})},
      {"one signal among others", message({{HWSIM_ATTR_FRAME, kFrame, {}}, u32(HWSIM_ATTR_SIGNAL, static_cast<uint32_t>(-30)),
                                           u32(HWSIM_ATTR_FREQ, 2437)})},
      {"two signals", message({u32(HWSIM_ATTR_SIGNAL, 1), {HWSIM_ATTR_FRAME, kFrame, {}}, u32(HWSIM_ATTR_SIGNAL, 2)})},
      {"a short signal", message({{HWSIM_ATTR_SIGNAL, {0xe2, 0xff}, {}}})},
      {"behind the total length", message({u32(HWSIM_ATTR_FREQ, 2437), u32(HWSIM_ATTR_RX_RATE, 3)}, 28)},
      {"a bad last attribute", message({u32(HWSIM_ATTR_FREQ, 2437), {HWSIM_ATTR_FRAME, kFrame, 2}})},
      {"unpadded", unpadded},
      {"a 1,500-byte frame", message({{HWSIM_ATTR_FRAME, big, {}}, u32(HWSIM_ATTR_SIGNAL, 7), u32(HWSIM_ATTR_FREQ, 2412)})},
      {"a frame of 2 bytes", message({{HWSIM_ATTR_FRAME, {1, 2}, {}}, u32(HWSIM_ATTR_SIGNAL, 7)})},
      {"a frame of 3 bytes", message({{HWSIM_ATTR_FRAME, {1, 2, 3}, {}}, u32(HWSIM_ATTR_SIGNAL, 7)})},
      // The signal value at each offset mod 3, in the message and appended
      // ("header only" appends it at 24).
      {"signal value at 24", message({u32(HWSIM_ATTR_SIGNAL, 5), u32(HWSIM_ATTR_FREQ, 2437)})},
      {"signal value at 32", message({u32(HWSIM_ATTR_FREQ, 2437), u32(HWSIM_ATTR_SIGNAL, 5)})},
      {"signal value at 40", message({u32(HWSIM_ATTR_FREQ, 2437), u32(HWSIM_ATTR_RX_RATE, 3), u32(HWSIM_ATTR_SIGNAL, 5)})},
      {"appended at 32", message({u32(HWSIM_ATTR_FREQ, 2437)})},
      {"appended at 40", message({u32(HWSIM_ATTR_FREQ, 2437), u32(HWSIM_ATTR_RX_RATE, 3)})},
      {"shorter than the header", Bytes(header.begin(), header.begin() + 13)},
  };
  // Which offsets mod 3 the table puts a signal value at, in the message
  // (0-2) and appended to it (3-5).
  bool seen[6] = {};
  for (const auto& c : cases) {
    const SignalTemplate t = makeSignalTemplate(c.msg);
    // The rewrite appends a signal attribute last, whatever the message holds.
    for (size_t j = 0; j < t.signals.size(); ++j) seen[t.signals[j] % 3 + (j + 1 == t.signals.size() ? 3 : 0)] = true;
    // 0 equals the template's own value, -1 sets every byte to 0xff, and 1 << 30 is a large
    // positive value, so the patched groups differ from the template in different ways.
    for (const int32_t signal : {0, -1, -16, 63, -100, 1 << 30}) {
      Bytes copy = c.msg;
      const Bytes want = modifyNetlinkSignal(copy, signal);
      // The leading quote makes the appended text start at offset 1 of `out`, so each group has to
      // be placed relative to where the append began, not to the start of the string.
      std::string got = "\"";
      AppendSignalledBase64(got, t, signal);
      EXPECT_EQ(got, "\"" + common::text::Base64Encode(want)) << c.name << ", signal " << signal;
      // withSignal must leave the message exactly as modifyNetlinkSignal left the caller's copy by
      // its in-place writes.
      EXPECT_EQ(withSignal(c.msg, signal), copy) << c.name << ", signal " << signal;
    }
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(seen[i]) << "no case with a signal value at an offset of " << i % 3
                                                   << " mod 3" << (i >= 3 ? ", appended" : "");
}

TEST(ExtractHwsimFrameInfo, Table) {
  const struct {
    const char* name;
    Bytes msg;
    std::optional<HwsimFrameInfo> want;
  } cases[] = {
      {"no frame", message({u32(HWSIM_ATTR_FREQ, 2437)}), std::nullopt},
      {"shorter than the header", Bytes(12, 0), std::nullopt},
      {"defaults", message({{HWSIM_ATTR_FRAME, kFrame, {}}}), HwsimFrameInfo{kFrame, 2412, -50, 60}},
      {"empty frame", message({{HWSIM_ATTR_FRAME, {}, {}}}), HwsimFrameInfo{{}, 2412, -50, 60}},
      {"all fields; the last frame wins",
       message({{HWSIM_ATTR_FRAME, {1, 2}, {}}, u32(HWSIM_ATTR_RX_RATE, 7),
                u32(HWSIM_ATTR_SIGNAL, static_cast<uint32_t>(-61)), u32(HWSIM_ATTR_FREQ, 5180),
                {HWSIM_ATTR_FRAME, kFrame, {}}}),
       HwsimFrameInfo{kFrame, 5180, -61, 7}},
      {"a short rate is stepped over",
       message({{HWSIM_ATTR_FRAME, kFrame, {}}, {HWSIM_ATTR_RX_RATE, {9, 0}, {}}}),
       HwsimFrameInfo{kFrame, 2412, -50, 60}},
      {"the total length is not consulted",
       message({u32(HWSIM_ATTR_FREQ, 2462), {HWSIM_ATTR_FRAME, kFrame, {}}}, 20),
       HwsimFrameInfo{kFrame, 2462, -50, 60}},
      {"an overrunning attribute stops the walk",
       message({{HWSIM_ATTR_FRAME, kFrame, {}}, {HWSIM_ATTR_SIGNAL, le32(1), 100}}),
       HwsimFrameInfo{kFrame, 2412, -50, 60}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractHwsimFrameInfo(c.msg), c.want) << c.name;
}

TEST(FindFramePayload, Table) {
  const Bytes first = {0xaa, 0xbb, 0xcc};
  const struct {
    const char* name;
    Bytes msg;
    std::optional<Bytes> want;
  } cases[] = {
      {"the first frame", message({u32(HWSIM_ATTR_FREQ, 1), {HWSIM_ATTR_FRAME, first, {}}, {HWSIM_ATTR_FRAME, kFrame, {}}}), first},
      {"an empty frame", message({{HWSIM_ATTR_FRAME, {}, {}}}), Bytes{}},
      {"no frame before the total length", message({u32(HWSIM_ATTR_FREQ, 1), {HWSIM_ATTR_FRAME, kFrame, {}}}, 28), std::nullopt},
      {"invalid length", message({{HWSIM_ATTR_FRAME, kFrame, 3}}), std::nullopt},
      {"overrunning length", message({{HWSIM_ATTR_FRAME, kFrame, 64}}), std::nullopt},
      {"header past the buffer", message({u32(HWSIM_ATTR_FREQ, 1)}, 64), std::nullopt},
      {"a 16-byte message", Bytes{40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = findFramePayload(c.msg, 7);
    // Presence is checked first, so a missing payload is never dereferenced when comparing bytes.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace zephrin::netlink
