/*
 * Tests the frequency table, the wireless state store, the per-receiver hearing decision and the
 * parsing of channel texts, all through their public calls and with explicit times. `frame` builds
 * raw hwsim frame messages, which go into updatePacketStats and are read back through Lookup,
 * Snapshot and NodeCount. Cleanup runs with `now` values placed on both sides of the 10 s age
 * limit. The WirelessState tests store reports per node and lab and check that replacing or
 * forgetting a report keeps the lab bookkeeping in step. LogCapture checks the exact INFO lines
 * and parse errors that the code writes.
 */
#include "zephrin/wireless/frequency_stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "zephrin/types/hwsim.hpp"
#include "zephrin/testing/log_capture_testing.hpp"

namespace zephrin::wireless {
namespace {

using namespace std::chrono_literals;
using namespace zephrin::types;
using Bytes = std::vector<uint8_t>;
using testing::LogCapture;

// A frame message with the optional signal and frequency attributes.
Bytes frame(std::optional<uint32_t> freq, std::optional<int32_t> signal = std::nullopt) {
  // A 20-byte header of zeros: the 16-byte netlink header followed by the 4-byte generic header.
  // The command goes at offset 16, and the total length is patched into bytes 0-3 once the
  // attributes are in.
  Bytes m(20, 0);
  m[16] = HWSIM_CMD_FRAME;
  // Appends one 8-byte attribute: length 8 and the type as little-endian u16, then the 32-bit
  // value as little-endian. That makes 8 bytes, a multiple of 4, so no padding is needed.
  const auto u32 = [&m](uint16_t type, uint32_t v) {
    m.insert(m.end(), {8, 0, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(v),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
  };
  // A frame attribute with a four-byte payload always comes first, so every message built here
  // carries frame data even when both freq and signal are absent.
  m.insert(m.end(), {8, 0, HWSIM_ATTR_FRAME, 0, 0x08, 0x02, 0x00, 0x00});
  if (freq) u32(HWSIM_ATTR_FREQ, *freq);
  // A negative signal goes in as its two's-complement bit pattern, e.g. -30 is written as
  // 0xFFFFFFE2.
  if (signal) u32(HWSIM_ATTR_SIGNAL, static_cast<uint32_t>(*signal));
  const auto total = static_cast<uint32_t>(m.size());
  // The total covers the header and all attributes, e.g. 20 + 8 + 8 = 36 bytes for a frame that
  // has a frequency and no signal.
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(total >> (8 * i));
  return m;
}

// 1000 hours after the steady clock's epoch; every time in these tests is an offset from it, so no
// result depends on the real clock.
const StatsClock::time_point t0 = StatsClock::time_point() + 1000h;

TEST(FrequencyStats, CountsAndSignalStatistics) {
  FrequencyTable t;
  // The frame carries no signal attribute, so the entry's Count of 1 and all of its signal
  // statistics come from the modifiedSignal argument -50.
  t.updatePacketStats("n1", "lab", frame(2412), -50, t0);
  auto e = t.Lookup("n1", 2412);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Count, 1);
  EXPECT_EQ(e->AvgSignal, -50);
  EXPECT_EQ(e->LastSignal, -50);
  EXPECT_EQ(e->MinSignal, -50);
  EXPECT_EQ(e->MaxSignal, -50);

  // After two updates the running mean is (-50 + -60) / 2 = -55. The minimum falls to -60, the
  // maximum stays at -50, and LastSeen moves to the time of the latest update.
  t.updatePacketStats("n1", "lab", frame(2412), -60, t0 + 1s);
  e = t.Lookup("n1", 2412);
  EXPECT_EQ(e->Count, 2);
  EXPECT_EQ(e->AvgSignal, -55);
  EXPECT_EQ(e->LastSignal, -60);
  EXPECT_EQ(e->MinSignal, -60);
  EXPECT_EQ(e->MaxSignal, -50);
  EXPECT_EQ(e->LastSeen, t0 + 1s);

  // The third value -40 gives a mean of (-50 - 60 - 40) / 3 = -50 and raises the maximum to -40.
  // The minimum stays -60.
  t.updatePacketStats("n1", "lab", frame(2412), -40, t0 + 2s);
  e = t.Lookup("n1", 2412);
  EXPECT_DOUBLE_EQ(e->AvgSignal, -50);
  EXPECT_EQ(e->MaxSignal, -40);

  // The writer prints the mean -50.0 as -50 and keeps the order avg, last, min, max.
  common::json::Writer w;
  WriteSignalStats(w, SignalStatsOf(*e));
  EXPECT_EQ(w.Take(), R"({"avg_signal":-50,"last_signal":-40,"min_signal":-60,"max_signal":-40})");
}

TEST(FrequencyStats, FrequencyKeys) {
  LogCapture log;
  FrequencyTable t;
  // The signal-only frame counts under key "0", as the Count of 1 below shows; the frame with
  // neither attribute adds nothing to that entry.
  t.updatePacketStats("n1", "lab", frame(std::nullopt, -30), -50, t0);  // signal only: key "0"
  t.updatePacketStats("n1", "lab", frame(std::nullopt), -50, t0);       // neither: not counted
  t.updatePacketStats("n1", "lab", frame(5180), -50, t0);
  // A 10-byte buffer leaves n2 with no entry at all, so the snapshot holds only n1.
  t.updatePacketStats("n2", "lab", Bytes(10, 0), -50, t0);              // too short to carry either
  const auto snap = t.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  std::vector<std::string> keys;
  // Keys come out in std::map order compared as text, so "0" comes before "5180".
  for (const auto& [k, v] : snap.at("n1")) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("0", "5180"));
  EXPECT_EQ(snap.at("n1").at("0").Count, 1);
  EXPECT_TRUE(log.Has('I', "updatePacketStats: no frequency found in packet from n1"));
  EXPECT_TRUE(log.Has('I', "updatePacketStats: node=n1, freq=5180, found=true, signal=-50"));
}

TEST(FrequencyStats, CleanupDropsEntriesOlderThanTenSeconds) {
  LogCapture log;
  FrequencyTable t;
  // "old" has one entry at t0. "mixed" has one at t0 and one at t0+5s, so a single cleanup can
  // remove a whole node and only part of another.
  t.updatePacketStats("old", "lab", frame(2412), -50, t0);
  t.updatePacketStats("mixed", "lab", frame(2412), -50, t0);
  t.updatePacketStats("mixed", "lab", frame(2437), -50, t0 + 5s);

  t.cleanupOldFrequencyData(t0 + 10s);  // exactly 10 s: stays
  EXPECT_TRUE(t.Lookup("old", 2412));
  // The age must exceed 10 s strictly, so both nodes survive the pass at exactly t0+10s.
  EXPECT_EQ(t.NodeCount(), 2u);

  log.Clear();
  t.cleanupOldFrequencyData(t0 + 10s + 100ms);  // 10.1 s: goes, and its node with it
  EXPECT_FALSE(t.Lookup("old", 2412));
  EXPECT_FALSE(t.Lookup("mixed", 2412));
  EXPECT_TRUE(t.Lookup("mixed", 2437));
  EXPECT_EQ(t.NodeCount(), 1u);
  // The age is logged with one decimal place (10.1s). The summary counts the two 2412 entries, one
  // from old and one from mixed, and the one removed node, old.
  EXPECT_TRUE(log.Has('I', "Cleaned up old frequency 2412 for node old (last seen 10.1s ago)"));
  EXPECT_TRUE(log.Has('I', "Cleaned up node old with no active frequencies"));
  EXPECT_TRUE(log.Has('I', "Frequency cleanup: removed 2 frequency entries and 1 nodes, 1 nodes remaining"));

  // A later update makes a fresh entry with a fresh count.
  t.updatePacketStats("old", "lab", frame(2412), -70, t0 + 11s);
  // Count starts again at 1, and MaxSignal is -70 rather than the earlier -50, so nothing of the
  // removed entry carries over.
  EXPECT_EQ(t.Lookup("old", 2412)->Count, 1);
  EXPECT_EQ(t.Lookup("old", 2412)->MaxSignal, -70);
}

TEST(FrequencyStats, EntryUpdatedEveryFiveSecondsLivesOn) {
  FrequencyTable t;
  for (int i = 0; i < 10; ++i) {
    // One update every 5 s, with a cleanup 4 s after each odd update. The entry is at most 4 s old
    // at any cleanup, so it lives through all ten updates and ends with Count 10.
    const auto now = t0 + i * 5s;
    t.updatePacketStats("n", "lab", frame(2462), -50, now);
    if (i % 2 == 1) t.cleanupOldFrequencyData(now + 4s);
  }
  ASSERT_TRUE(t.Lookup("n", 2462));
  EXPECT_EQ(t.Lookup("n", 2462)->Count, 10);
  // Forget removes the node outright, with no age check.
  t.Forget("n");
  EXPECT_EQ(t.NodeCount(), 0u);
}

TEST(WirelessState, ReportsAndLabsGoTogether) {
  WirelessState w;
  WirelessInfoDump d;
  d.InterfacesPresent = true;
  d.Interfaces.resize(2);
  // Store answers true when it keeps the report; each node is recorded with its lab, so LabOf and
  // ForLab answer from the same store.
  EXPECT_TRUE(w.Store("n1", "labA", d));
  EXPECT_TRUE(w.Store("n2", "labB", WirelessInfoDump{}));
  auto kept = w.Get("n1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Interfaces.size(), 2u);
  EXPECT_EQ(w.LabOf("n2"), "labB");
  EXPECT_EQ(w.ForLab("labA").size(), 1u);
  // A newer report replaces the old one whole; readers keep what they had.
  EXPECT_TRUE(w.Store("n1", "labC", WirelessInfoDump{}));
  EXPECT_EQ(kept->Interfaces.size(), 2u);
  EXPECT_EQ(w.Get("n1")->Interfaces.size(), 0u);
  // The newer Store also moves n1 to labC, so a report and its lab are replaced together.
  EXPECT_EQ(w.LabOf("n1"), "labC");
  w.Forget("n1");
  EXPECT_FALSE(w.Get("n1"));
  EXPECT_FALSE(w.LabOf("n1"));
  // Only n2 remains once n1 is forgotten.
  EXPECT_EQ(w.Count(), 1u);
}

TEST(WirelessState, ReportOfAnEndedSessionIsNotStored) {
  WirelessState w;
  auto session = common::Context::WithCancel(common::Context::Background());
  // While the session is live, Store keeps the report.
  EXPECT_TRUE(w.Store("n1", "lab", WirelessInfoDump{}, session.get()));
  w.Forget("n1");  // the session's clean-up
  session->Cancel();
  // Once the session is cancelled, Store refuses, so a report arriving after the session's
  // clean-up cannot bring the node back.
  EXPECT_FALSE(w.Store("n1", "lab", WirelessInfoDump{}, session.get()));
  EXPECT_FALSE(w.Get("n1"));
  EXPECT_FALSE(w.LabOf("n1"));
}

// --- Hearing a frequency ----------------------------------------------------------------------

WirelessInfoDump report(std::vector<std::string> channels) {
  // InterfacesPresent is set even for an empty channel list, which is what makes "none" a report
  // with no interfaces rather than no report. Interfaces are named wlan0, wlan1 and so on.
  WirelessInfoDump d;
  d.InterfacesPresent = true;
  for (size_t i = 0; i < channels.size(); ++i) {
    WirelessInterface w;
    w.Name = "wlan" + std::to_string(i);
    w.Channel = channels[i];
    d.Interfaces.push_back(w);
  }
  return d;
}

TEST(ClientSupportsFrequency, Rules) {
  FrequencyTable stats;
  WirelessState wireless;
  // "two-four" mixes an empty channel, an unparsable one and a parsable one; only "6 (2437 MHz)"
  // can match.
  wireless.Store("two-four", "lab", report({"", "auto", "6 (2437 MHz)"}));
  wireless.Store("none", "lab", report({}));
  wireless.Store("own", "lab", report({"1 (2412 MHz)"}));
  // "own" counts traffic on 5180 although its only channel is 2412, so it hears 5180 through its
  // traffic and 2412 through its channel.
  stats.updatePacketStats("own", "lab", frame(5180), -50, t0);
  wireless.Store("bare", "lab", report({"2437"}));
  wireless.Store("five", "lab", report({"36 (5180)"}));

  const struct {
    const char* node;
    int32_t freq;
    bool want;
  } cases[] = {
      {"no-report", 5180, true},  // nothing known: assume it hears everything
      {"none", 2412, false},      // a report with no interfaces hears nothing
      {"two-four", 2437, true},
      {"two-four", 2442, true},  // 5 MHz off still matches
      {"two-four", 2443, false},
      {"two-four", 2432, true},
      {"two-four", 5180, false},
      {"own", 5180, true},  // its own counted traffic wins over its channels
      {"own", 2412, true},
      {"own", 2437, false},
      {"bare", 2440, true},
      {"five", 5180, true},
      {"five", 5200, false},
  };
  // The window is 5 MHz inclusive: around 2437, both 2432 and 2442 match and 2443, 6 MHz off, does
  // not. The bare "2437" hears 2440, which is 3 MHz off.
  for (const auto& c : cases)
    EXPECT_EQ(clientSupportsFrequency(stats, wireless, c.node, c.freq), c.want) << c.node << " " << c.freq;
}

TEST(ClientSupportsFrequency, LogsWhyAChannelDoesNotCount) {
  LogCapture log;
  FrequencyTable stats;
  WirelessState wireless;
  wireless.Store("n", "lab", report({"auto"}));
  // An unparsable channel gives a report with no usable channel, so the answer is false, and both
  // the parse error and the refusal are logged.
  EXPECT_FALSE(clientSupportsFrequency(stats, wireless, "n", 2412));
  EXPECT_TRUE(log.Has('I', "clientSupportsFrequency: failed to parse channel 'auto': unable to parse channel string: auto"));
  EXPECT_TRUE(log.Has('I', "Client n does not support frequency 2412 MHz"));
}

TEST(ParseChannelFrequency, Texts) {
  const struct {
    const char* text;
    std::optional<int32_t> want;
    const char* error;
  } cases[] = {
      {"2437", 2437, nullptr},
      {"6", 6, nullptr},
      {"+2412", 2412, nullptr},
      {"-5", -5, nullptr},
      {"6 (2437 MHz)", 2437, nullptr},
      {"36 (5180)", 5180, nullptr},
      {"6 ( 2437 MHz), width: 20 MHz", 2437, nullptr},
      {"channel 11 (2462 MHz)", 2462, nullptr},
      {"6 (x MHz) (2437)", std::nullopt, "unable to parse channel string: 6 (x MHz) (2437)"},
      {"2437 MHz", std::nullopt, "unable to parse channel string: 2437 MHz"},
      {")6(", std::nullopt, "unable to parse channel string: )6("},
      {" 2437", std::nullopt, "unable to parse channel string:  2437"},
      {"+-5", std::nullopt, "unable to parse channel string: +-5"},
      {"99999999999", std::nullopt, "unable to parse channel string: 99999999999"},
      {"auto", std::nullopt, "unable to parse channel string: auto"},
      {"", std::nullopt, "empty channel string"},
  };
  // Each case yields either a frequency or an exact error. The empty text has its own message, and
  // every other failure repeats its input. "99999999999" fails instead of wrapping, " 2437" fails
  // on its leading space, and a parenthesised part must parse, so "6 (x MHz) (2437)" fails.
  for (const auto& c : cases) {
    auto r = parseChannelFrequency(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace zephrin::wireless
