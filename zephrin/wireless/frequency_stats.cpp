/*
 * Keeps signal statistics per node and per frequency from the frames that pass through, and
 * decides whether a receiver can hear a given frequency. FrequencyTable maps a node ID to its
 * entries, keyed by the frequency in decimal text. A shared lock on frequencyMutex guards the
 * shape of the map, and each node's values mutex guards its numbers. Updates to existing entries
 * therefore need only the shared lock, while creating entries, cleanup and Forget take it
 * exclusively. The hearing checks first accept receivers that already have an entry on the
 * frequency, then fall back to the channels in the node's wireless report.
 */
#include "zephrin/wireless/frequency_stats.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/text/duration_text.hpp"
#include "zephrin/netlink/hwsim_message.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::wireless {

namespace {

// Two frequencies this close count as the same channel.
constexpr int32_t kFrequencyMatchMHz = 5;

// Lookups use the exact MHz as text; the 5 MHz tolerance applies only to matching report channels.
std::string frequencyKey(int32_t freq) { return std::to_string(freq); }

std::string durationText(StatsClock::duration d) {
  return common::text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// A whole decimal integer, optionally signed, nothing else around it.
std::optional<int32_t> wholeInt(std::string_view s) {
  // from_chars accepts a leading '-' but not '+', so one '+' is stripped by hand; "++5" and "+-5"
  // are then refused.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
  int32_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // An int32 overflow or any trailing text, such as "5 MHz", gives nullopt.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The integer between the first `open` and the first `close`, when `open`
// comes first.
std::optional<int32_t> between(std::string_view s, std::string_view open, std::string_view close) {
  // Only the first open and the first close are used: with "(" and " MHz)", "6 (2437 MHz)" gives
  // 2437.
  const size_t a = s.find(open), b = s.find(close);
  if (a == std::string_view::npos || b == std::string_view::npos || a >= b) return std::nullopt;
  return wholeInt(trimSpace(s.substr(a + open.size(), b - a - open.size())));
}

}  // namespace

SignalStats SignalStatsOf(const FrequencyStats& s) { return {s.AvgSignal, s.LastSignal, s.MinSignal, s.MaxSignal}; }

void WriteSignalStats(common::json::Writer& w, const SignalStats& s) {
  w.BeginObject();
  w.Member("avg_signal", s.AvgSignal);
  // The signals are widened to int64_t for the writer; the average stays a double.
  w.Member("last_signal", static_cast<int64_t>(s.LastSignal));
  w.Member("min_signal", static_cast<int64_t>(s.MinSignal));
  w.Member("max_signal", static_cast<int64_t>(s.MaxSignal));
  w.EndObject();
}

void FrequencyTable::updatePacketStats(const std::string& nodeID, const std::string& labid,
                                       std::span<const uint8_t> netlinkData, int32_t modifiedSignal,
                                       StatsClock::time_point now) {
  // Frames without a readable frequency still reach the update, which then only logs them.
  updatePacketStats(nodeID, labid, netlink::extractSignalAndFreq(netlinkData), modifiedSignal, now);
}

void FrequencyTable::updatePacketStats(const std::string& nodeID, const std::string& labid,
                                       const netlink::SignalAndFreq& sf, int32_t modifiedSignal,
                                       StatsClock::time_point now) {
  updatePacketStatsRepeated(nodeID, labid, sf, modifiedSignal, 1, now);
}

namespace {

void addUpdate(FrequencyStats& e, int32_t signal, StatsClock::time_point now) {
  e.Count += 1;
  // Running mean without a kept sum: after -40 and then -50, the second step adds (-50 - (-40)) /
  // 2 = -5, giving -45.
  e.AvgSignal += (static_cast<double>(signal) - e.AvgSignal) / static_cast<double>(e.Count);
  e.LastSignal = signal;
  e.LastSeen = now;
  if (signal < e.MinSignal) e.MinSignal = signal;
  if (signal > e.MaxSignal) e.MaxSignal = signal;
}

void logUpdate(const std::string& nodeID, const netlink::SignalAndFreq& sf, int32_t signal) {
  ZLOG_V(4, "updatePacketStats: node={}, freq={}, found={}, signal={}", nodeID, sf.frequency, sf.found, signal);
}

}  // namespace

void FrequencyTable::updatePacketStatsRepeated(const std::string& nodeID, const std::string&,
                                               const netlink::SignalAndFreq& sf, int32_t modifiedSignal, size_t times,
                                               StatsClock::time_point now) {
  // times == 0 counts nothing and creates no entry.
  if (times == 0) return;
  // Without a frequency nothing is stored; only the log lines are written, once per repetition.
  if (!sf.found) {
    for (size_t i = 0; i < times; ++i) {
      logUpdate(nodeID, sf, modifiedSignal);
      ZLOG_V(4, "updatePacketStats: no frequency found in packet from {}", nodeID);
    }
    return;
  }
  const std::string key = frequencyKey(sf.frequency);
  {
    // The entry is there: only its node's value lock is written.
    std::shared_lock lock(frequencyMutex);
    // Only find is used under the shared lock, so the map cannot change shape and the iterator
    // stays valid; the values mutex keeps concurrent updates of the same node apart.
    if (auto node = labFrequencyData.find(nodeID); node != labFrequencyData.end()) {
      if (auto f = node->second->byFreq.find(key); f != node->second->byFreq.end()) {
        std::lock_guard<std::mutex> g(node->second->values);
        for (size_t i = 0; i < times; ++i) {
          logUpdate(nodeID, sf, modifiedSignal);
          addUpdate(f->second, modifiedSignal, now);
        }
        return;
      }
    }
  }
  // A new entry, made with its first count under the write lock, so that no
  // reader ever sees it without one.
  std::unique_lock lock(frequencyMutex);
  // Another thread may create the entry between releasing the shared lock and taking the exclusive
  // one; try_emplace then returns that entry with fresh false, and its last, min and max are kept.
  auto& node = labFrequencyData[nodeID];
  if (!node) node = std::make_unique<NodeEntries>();
  auto [it, fresh] = node->byFreq.try_emplace(key);
  FrequencyStats& e = it->second;
  if (fresh) {
    e.LastSeen = now;
    // Seeding min and max with the first signal means the first addUpdate leaves both at that
    // signal.
    e.LastSignal = e.MinSignal = e.MaxSignal = modifiedSignal;
  }
  for (size_t i = 0; i < times; ++i) {
    logUpdate(nodeID, sf, modifiedSignal);
    addUpdate(e, modifiedSignal, now);
  }
}

void FrequencyTable::cleanupOldFrequencyData(StatsClock::time_point now) {
  // The write lock keeps every update out, so the values need no lock of
  // their own here.
  std::unique_lock lock(frequencyMutex);
  ZLOG_V(4, "cleanupOldFrequencyData: checking {} nodes", labFrequencyData.size());
  size_t removedEntries = 0, removedNodes = 0;
  for (auto node = labFrequencyData.begin(); node != labFrequencyData.end();) {
    auto& entries = node->second->byFreq;
    ZLOG_V(4, "cleanupOldFrequencyData: node {} has {} frequencies", node->first, entries.size());
    for (auto f = entries.begin(); f != entries.end();) {
      // Age is measured against the caller's now; an entry exactly kFrequencyEntryMaxAge old is
      // kept, and only older ones are erased.
      const auto age = now - f->second.LastSeen;
      ZLOG_V(4, "cleanupOldFrequencyData: node {} freq {} age={}, count={}", node->first, f->first, durationText(age),
             f->second.Count);
      if (age > kFrequencyEntryMaxAge) {
        ZLOG_V(4, "Cleaned up old frequency {} for node {} (last seen {} ago)", f->first, node->first,
               durationText(age));
        f = entries.erase(f);
        ++removedEntries;
      } else {
        ++f;
      }
    }
    // A node left without entries is removed too, so cleanup leaves no empty nodes behind.
    if (entries.empty()) {
      ZLOG_V(4, "Cleaned up node {} with no active frequencies", node->first);
      node = labFrequencyData.erase(node);
      ++removedNodes;
    } else {
      ++node;
    }
  }
  ZLOG_V(3, "Frequency cleanup: removed {} frequency entries and {} nodes, {} nodes remaining", removedEntries,
         removedNodes, labFrequencyData.size());
}

// The entry is returned as a copy made under the node's values mutex, so its fields agree with
// each other but may be stale as soon as the lock is released.
std::optional<FrequencyStats> FrequencyTable::Lookup(const std::string& nodeID, int32_t freq) const {
  std::shared_lock lock(frequencyMutex);
  auto node = labFrequencyData.find(nodeID);
  if (node == labFrequencyData.end()) return std::nullopt;
  auto f = node->second->byFreq.find(frequencyKey(freq));
  if (f == node->second->byFreq.end()) return std::nullopt;
  std::lock_guard<std::mutex> g(node->second->values);
  return f->second;
}

// present must have at least nodeIDs.size() elements; only the existence of an entry is read, so
// values is not locked.
void FrequencyTable::Present(std::span<const std::string* const> nodeIDs, int32_t freq,
                             std::span<char> present) const {
  const std::string key = frequencyKey(freq);
  std::shared_lock lock(frequencyMutex);
  for (size_t i = 0; i < nodeIDs.size(); ++i) {
    auto node = labFrequencyData.find(*nodeIDs[i]);
    // Entries are created together with their first count, so present here means a count of at
    // least one, the same condition clientSupportsFrequency tests.
    present[i] = node != labFrequencyData.end() && node->second->byFreq.contains(key);
  }
}

// Each node is copied under its own values mutex, so a copy agrees within a node but not across
// nodes, because updates to other nodes keep running.
FrequencyData FrequencyTable::Snapshot() const {
  std::shared_lock lock(frequencyMutex);
  FrequencyData out;
  for (const auto& [node, entries] : labFrequencyData) {
    std::lock_guard<std::mutex> g(entries->values);
    out.emplace(node, entries->byFreq);
  }
  return out;
}

size_t FrequencyTable::NodeCount() const {
  std::shared_lock lock(frequencyMutex);
  return labFrequencyData.size();
}

// Erasing a node that is not there does nothing.
void FrequencyTable::Forget(const std::string& nodeID) {
  std::unique_lock lock(frequencyMutex);
  labFrequencyData.erase(nodeID);
}

namespace {

// Rules 2 and 3 of the hearing check, for a receiver whose own traffic did
// not decide.
bool hearsByChannels(const types::WirelessInfoDump* report, const std::string& nodeID, int32_t freq) {
  // A node with no report at all is treated as hearing every frequency.
  if (!report) {
    ZLOG_V(4, "No wireless info available for client {}, assuming frequency support", nodeID);
    return true;
  }
  ZLOG_V(3, "clientSupportsFrequency: checking client {} for freq {} MHz, has {} interfaces", nodeID, freq,
         report->Interfaces.size());
  for (size_t i = 0; i < report->Interfaces.size(); ++i) {
    const auto& iface = report->Interfaces[i];
    ZLOG_V(3, "clientSupportsFrequency: interface {}: name={}, channel='{}'", i, iface.Name, iface.Channel);
    // Empty or unreadable channels are skipped, so one bad interface does not decide the result.
    if (iface.Channel.empty()) continue;
    auto f = parseChannelFrequency(iface.Channel);
    if (!f) {
      ZLOG_V(3, "clientSupportsFrequency: failed to parse channel '{}': {}", iface.Channel, f.error());
      continue;
    }
    ZLOG_V(3, "clientSupportsFrequency: interface {} supports freq {} MHz", iface.Name, *f);
    // Within 5 MHz counts as a match: channel 2437 matches 2440 but not 2443.
    if (std::llabs(static_cast<int64_t>(*f) - freq) <= kFrequencyMatchMHz) {
      ZLOG_V(3, "clientSupportsFrequency: frequency match found for client {}!", nodeID);
      return true;
    }
  }
  ZLOG_V(3, "Client {} does not support frequency {} MHz", nodeID, freq);
  // A report with no matching interface, including one with no interfaces at all, means not heard,
  // unlike a missing report.
  return false;
}

void logOwnTraffic(const std::string& nodeID, int32_t freq, int64_t count) {
  ZLOG_V(3, "clientSupportsFrequency: client {} already receiving on freq {} MHz ({} packets), allowing", nodeID,
         freq, count);
}

}  // namespace

bool clientSupportsFrequency(const FrequencyTable& stats, const WirelessState& wireless, const std::string& nodeID,
                             int32_t freq) {
  // Rule 1: traffic already counted for this node on exactly this frequency decides at once,
  // without reading the report.
  if (auto own = stats.Lookup(nodeID, freq); own && own->Count > 0) {
    logOwnTraffic(nodeID, freq, own->Count);
    return true;
  }
  const WirelessState::Report report = wireless.Get(nodeID);
  return hearsByChannels(report.get(), nodeID, freq);
}

void clientsSupportFrequency(const FrequencyTable& stats, const WirelessState& wireless,
                             std::span<const std::string* const> nodeIDs, int32_t freq, std::vector<char>& hears) {
  const size_t n = nodeIDs.size();
  // hears has one 0 or 1 per node, in nodeIDs order; Present settles rule 1 for all of them under
  // one shared lock.
  hears.assign(n, 0);
  stats.Present(nodeIDs, freq, hears);
  std::vector<size_t> rest;
  for (size_t i = 0; i < n; ++i) {
    if (hears[i]) {
      // The extra Lookup that feeds the log line runs only when verbosity 3 is on.
      if (common::log::leveled::V(3)) {
        const auto own = stats.Lookup(*nodeIDs[i], freq);
        logOwnTraffic(*nodeIDs[i], freq, own ? own->Count : 0);
      }
    } else {
      rest.push_back(i);
    }
  }
  if (rest.empty()) return;
  // All remaining receivers are checked in one Visit, whose callback looks up each node's report
  // pointer, which is null when the node has none.
  wireless.Visit([&](const auto& report) {
    for (size_t i : rest) hears[i] = hearsByChannels(report(*nodeIDs[i]), *nodeIDs[i], freq);
  });
}

bool FrequencyLogsEnabled() { return static_cast<bool>(common::log::leveled::V(3)); }

// Accepts a bare number, then a number inside "(... MHz)", then any number inside the first
// parentheses: "6 (2437 MHz)" and "1 (2412 MHz), width: 20 MHz" give 2437 and 2412.
common::Result<int32_t> parseChannelFrequency(std::string_view s) {
  if (s.empty()) return common::Error::New("empty channel string");
  // A plain number is taken as MHz as it stands.
  if (auto v = wholeInt(s)) return *v;
  if (s.find("MHz") != std::string_view::npos) {
    if (auto v = between(s, "(", " MHz)")) return *v;
  }
  // Without "MHz", a number in the first parentheses, as in "6 (2437)", is still taken.
  if (s.find('(') != std::string_view::npos && s.find(')') != std::string_view::npos) {
    if (auto v = between(s, "(", ")")) return *v;
  }
  // Text with no readable number is an error, and hearsByChannels skips it.
  return common::Errorf("unable to parse channel string: {}", s);
}

}  // namespace zephrin::wireless
