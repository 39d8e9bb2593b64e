// Per-node, per-frequency frame statistics, and the decision whether a
// receiver can hear a frequency.
//
// The frame fan-out records one update per selected receiver on the
// sender's entry for the frame's frequency (the key is the frequency in MHz
// as decimal text, "0" for a frame with a signal but no frequency
// attribute). An entry that sees no update for more than 10 s is dropped by
// the next cleanup pass, and a node whose last entry went is dropped too.
// `Count` only grows while the entry lives; it is published as
// "packets_last_10s".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/json/writer.hpp"
#include "zephrin/wireless/wireless_state.hpp"
#include "zephrin/netlink/hwsim_message.hpp"

namespace zephrin::wireless {

using StatsClock = std::chrono::steady_clock;

// How long an entry lives without updates, and the cleanup period.
inline constexpr auto kFrequencyEntryMaxAge = std::chrono::seconds(10);
inline constexpr auto kFrequencyCleanupInterval = std::chrono::seconds(10);

struct FrequencyStats {
  StatsClock::time_point LastSeen{};
  int64_t Count = 0;
  double AvgSignal = 0;  // running mean of every signal given, dBm
  int32_t LastSignal = 0;
  int32_t MinSignal = 0;
  int32_t MaxSignal = 0;
};

// The published signal statistics of one entry.
struct SignalStats {
  double AvgSignal = 0;   // "avg_signal"
  int32_t LastSignal = 0; // "last_signal"
  int32_t MinSignal = 0;  // "min_signal"
  int32_t MaxSignal = 0;  // "max_signal"
};
SignalStats SignalStatsOf(const FrequencyStats& s);
void WriteSignalStats(common::json::Writer& w, const SignalStats& s);

// node id -> frequency key -> statistics
using FrequencyData = std::map<std::string, std::map<std::string, FrequencyStats>>;

// `labFrequencyData` with its lock `frequencyMutex`.
//
// Every sender records its frames here and every frame asks after its
// receivers' entries, so the per-frame path takes only the read side of
// `frequencyMutex`: it guards which nodes and which of their frequencies
// have entries (adding or removing one takes it for writing), while the
// values of one node's entries have a lock of their own, taken by that
// node's updates and by readers that copy values. An entry appears with its
// first count, so whether a node has counted traffic on a frequency is
// whether its entry is there, which needs no value lock.
class FrequencyTable {
 public:
  // One update for `nodeID` on the frequency of `netlinkData` (a radio-side
  // netlink message) with `modifiedSignal`; nothing when the message has
  // neither a signal nor a frequency attribute. `labid` has no effect.
  void updatePacketStats(const std::string& nodeID, const std::string& labid, std::span<const uint8_t> netlinkData,
                         int32_t modifiedSignal, StatsClock::time_point now = StatsClock::now());
  // The same with the message's signal and frequency already read (the
  // fan-out reads them once per frame, not once per receiver).
  void updatePacketStats(const std::string& nodeID, const std::string& labid, const netlink::SignalAndFreq& sf,
                         int32_t modifiedSignal, StatsClock::time_point now = StatsClock::now());
  // `times` such updates one after the other under one hold of the locks:
  // the fan-out's one per selected receiver of a frame.
  void updatePacketStatsRepeated(const std::string& nodeID, const std::string& labid,
                                 const netlink::SignalAndFreq& sf, int32_t modifiedSignal, size_t times,
                                 StatsClock::time_point now = StatsClock::now());
  // One cleanup pass: drops entries older than 10 s (strictly) at `now`.
  void cleanupOldFrequencyData(StatsClock::time_point now = StatsClock::now());

  // The node's entry for `freq` MHz, copied.
  std::optional<FrequencyStats> Lookup(const std::string& nodeID, int32_t freq) const;
  // Whether each of several nodes has an entry (so a count above 0) for
  // `freq` MHz, under one hold of the read lock and no value lock.
  void Present(std::span<const std::string* const> nodeIDs, int32_t freq, std::span<char> present) const;
  // A copy of the whole table, for the queries.
  FrequencyData Snapshot() const;
  size_t NodeCount() const;
  // Drops the node's whole entry (its session ended or its socket went).
  void Forget(const std::string& nodeID);

 private:
  struct NodeEntries {
    mutable std::mutex values;                      // guards the FrequencyStats below
    std::map<std::string, FrequencyStats> byFreq;   // the keys: guarded by frequencyMutex
  };
  mutable std::shared_mutex frequencyMutex;
  // guarded by frequencyMutex (the values of each node's entries by its own lock)
  std::map<std::string, std::unique_ptr<NodeEntries>> labFrequencyData;
};

// Whether the receiver `nodeID` can hear `freq` MHz: it has counted traffic
// of its own on that frequency; or it has no stored wireless report; or one
// of its interfaces' channels lies within 5 MHz of `freq`.
bool clientSupportsFrequency(const FrequencyTable& stats, const WirelessState& wireless, const std::string& nodeID,
                             int32_t freq);
// The same decision for several receivers of one frame, each lock taken once
// rather than once per receiver: the first rule for all of them under the
// statistics' read lock, then the other two for the rest under the wireless
// state's read lock. `hears[i]` is set for `nodeids[i]`. Its log lines come
// grouped by rule, not receiver by receiver (see FrequencyLogsEnabled).
void clientsSupportFrequency(const FrequencyTable& stats, const WirelessState& wireless,
                             std::span<const std::string* const> nodeIDs, int32_t freq, std::vector<char>& hears);
// Whether this file's per-frame log lines are written at all (verbosity 3
// and up): the fan-out then checks receiver by receiver, so that its lines
// and these come in the order of the receivers.
bool FrequencyLogsEnabled();

// The frequency in MHz of an interface's channel text: "2437", "6 (2437 MHz)",
// "36 (5180)". A bare channel number is taken as it stands.
common::Result<int32_t> parseChannelFrequency(std::string_view channelStr);

}  // namespace zephrin::wireless
