// The log-distance path-loss model that gives every delivered frame its
// received signal:
//
//   signal_dBm = signalAt1M - 10 * pathLossExponent * log10(inchesToMeters * d)
//
// with d the distance between the two nodes in grid units (inchesToMeters
// metres each, d = sqrt(dx * dx + dy * dy)) and the result cut toward zero
// to whole dBm. The frame path and the topology query both take a pair's
// distance and signal from `PathBetween`, so they agree on every pair. There is no
// floor or ceiling: below 1 m the signal exceeds signalAt1M, and the
// threshold is only the topology's notion of a link.
//
// The maths is kept bit-exact with the peers that share these figures: log10
// is ln(x) * 0.4342944819032518 and the products are formed left to right;
// the file is compiled with -ffp-contract=off so no fused multiply-add can
// move a distance or a result across a whole-dBm boundary.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>

#include "common/core/error.hpp"

namespace zephrin::pathloss {

class PacketLossModel {
 public:
  struct Params {
    double signalAt1M = 0.0;           // dBm received at 1 m
    double pathLossExponent = 4.0;     // 10 x exponent dB per tenfold distance
    double minSignalThreshold = -100;  // dBm; weakest signal that counts as a link
    double inchesToMeters = 0.0254;    // metres per grid unit
    bool operator==(const Params&) const = default;
  };

  // A node's position in grid units.
  struct Point {
    double x = 0;
    double y = 0;
  };
  // The way between two nodes: its length in grid units and the signal
  // received over it. The same whichever end comes first.
  struct Path {
    double distance = 0;
    int32_t signal = 0;
  };

  PacketLossModel() = default;
  explicit PacketLossModel(Params p) : p_(p) {}

  // Signal in whole dBm at `distance` grid units; a distance that is not
  // greater than 0 gives signalAt1M.
  int32_t CalculateSignalStrength(double distance) const;
  // The distance between `a` and `b` and the signal it gives.
  Path CalculatePath(Point a, Point b) const;
  // 1 ms at the signal of 1 m, doubled per 10 dB below it, halved per 10 dB
  // above, never more than 100 ms.
  std::chrono::nanoseconds CalculatePacketDelay(int32_t signal_dbm) const;

  // Checks the given values (not the model's own); the first failing check
  // gives its text.
  static common::Error ValidateParameters(double signal_at_1m, double exponent, double threshold,
                                          double meters_per_unit);

  // All four parameters, read together.
  Params Get() const;
  // Replaces all four in one step; callers validate first.
  void Set(const Params& p);

  // The same computations on given parameters, without the lock.
  static int32_t SignalStrength(const Params& p, double distance);
  static Path PathBetween(const Params& p, Point a, Point b);
  static std::chrono::nanoseconds PacketDelay(const Params& p, int32_t signal_dbm);

 private:
  mutable std::shared_mutex mu_;
  Params p_;  // guarded by mu_
};

}  // namespace zephrin::pathloss
