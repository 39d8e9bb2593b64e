/*
 * Evaluates the log-distance path-loss model and the delay derived from its signal. The static
 * functions do the maths on a Params passed in, and the member functions take a shared lock on
 * `mu_` and pass the guarded `p_`, so readers run concurrently while Set waits for them. All
 * double results go through truncToInt32, which cuts toward zero and maps NaN and out-of-range
 * values to fixed ints.
 */
#include "zephrin/pathloss/packet_loss_model.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace zephrin::pathloss {

namespace {

constexpr double kInvLn10 = 0.4342944819032518;  // 1 / ln 10
constexpr double kMaxDelayNs = 100'000'000.0;     // 100 ms
constexpr double kBaseDelayNs = 1'000'000.0;      // 1 ms at the signal of 1 m

// Cut toward zero into 32 bits. Values outside the range (a distance so small
// that its logarithm is -inf) saturate instead of being undefined.
int32_t truncToInt32(double v) {
  if (std::isnan(v)) return 0;
  // The range checks come before the cast because converting an out-of-range double to int32_t is
  // undefined.
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(v));
}

}  // namespace

int32_t PacketLossModel::SignalStrength(const Params& p, double distance) {
  // Written as a negation so a NaN distance also takes this branch.
  if (!(distance > 0)) return truncToInt32(p.signalAt1M);
  const double meters = p.inchesToMeters * distance;
  const double log10m = std::log(meters) * kInvLn10;
  const double loss = (10.0 * p.pathLossExponent) * log10m;
  // With the defaults (0 dBm at 1 m, exponent 4, 0.0254 m per unit), 100 units is 2.54 m: log10 is
  // about 0.4048, the loss about 16.19, and the signal is -16.19 cut to -16.
  return truncToInt32(p.signalAt1M - loss);
}

PacketLossModel::Path PacketLossModel::PathBetween(const Params& p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double distance = std::sqrt(dx * dx + dy * dy);
  return {distance, SignalStrength(p, distance)};
}

std::chrono::nanoseconds PacketLossModel::PacketDelay(const Params& p, int32_t signal_dbm) {
  // signalAt1M is truncated as SignalStrength truncates it, so a frame received at exactly that
  // signal gets exactly 1 ms. With signalAt1M -30, -60 dBm gives x = 3 and 8 ms, -20 gives 0.5 ms,
  // and -110 gives 256 ms, capped at 100 ms.
  const double x = (static_cast<double>(truncToInt32(p.signalAt1M)) - signal_dbm) / 10.0;
  const double ns = kBaseDelayNs * std::pow(2.0, x);
  // Compared before the conversion: however large, the delay is 100 ms.
  if (ns > kMaxDelayNs) return std::chrono::nanoseconds(static_cast<int64_t>(kMaxDelayNs));
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

int32_t PacketLossModel::CalculateSignalStrength(double distance) const {
  // Shared, so many frames can compute at once. Set's unique lock keeps them from seeing a
  // half-replaced parameter set.
  std::shared_lock lock(mu_);
  return SignalStrength(p_, distance);
}

PacketLossModel::Path PacketLossModel::CalculatePath(Point a, Point b) const {
  std::shared_lock lock(mu_);
  return PathBetween(p_, a, b);
}

std::chrono::nanoseconds PacketLossModel::CalculatePacketDelay(int32_t signal_dbm) const {
  std::shared_lock lock(mu_);
  return PacketDelay(p_, signal_dbm);
}

common::Error PacketLossModel::ValidateParameters(double s1, double n, double t, double scale) {
  if (s1 < -100 || s1 > 0)
    return common::Error::New("signal strength at 1m must be between -100 and 0 dBm");
  if (n < 1 || n > 6) return common::Error::New("path loss exponent must be between 1 and 6");
  if (t < -120 || t > -50)
    return common::Error::New("minimum signal threshold must be between -120 and -50 dBm");
  if (t >= s1)
    return common::Error::New("minimum signal threshold must be lower than signal strength at 1m");
  if (scale <= 0 || scale > 10)
    return common::Error::New("grid distance scale must be between 0 and 10 meters per grid unit");
  return {};
}

PacketLossModel::Params PacketLossModel::Get() const {
  std::shared_lock lock(mu_);
  // Copied under the lock so all four values come from the same Set.
  return p_;
}

void PacketLossModel::Set(const Params& p) {
  std::unique_lock lock(mu_);
  p_ = p;
}

}  // namespace zephrin::pathloss
