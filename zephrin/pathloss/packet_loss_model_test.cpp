#include "zephrin/pathloss/packet_loss_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace zephrin::pathloss {
namespace {

using std::chrono::nanoseconds;

struct SignalCase {
  double distance;
  int32_t dbm;
};

TEST(PacketLossModel, SignalWithDefaults) {
  PacketLossModel m;
  const SignalCase cases[] = {
      {0, 0},     {-5, 0},     {1, 63},      {10, 23},     {40, 0},  // -0.28 cut toward zero
      {100, -16}, {500, -44},  {1000, -56},  {3937, -79},
  };
  for (const auto& c : cases) EXPECT_EQ(m.CalculateSignalStrength(c.distance), c.dbm) << c.distance;
}

TEST(PacketLossModel, SignalAtOrBelowZeroDistanceIsSignalAt1MCutTowardZero) {
  PacketLossModel m({-30.7, 4.0, -100, 0.0254});
  EXPECT_EQ(m.CalculateSignalStrength(0), -30);
  EXPECT_EQ(m.CalculateSignalStrength(std::nan("")), -30);
}

TEST(PacketLossModel, SignalFollowsParameters) {
  // 2 m with exponent 2 from -30 dBm: -30 - 20 * log10(2) = -36.02.
  PacketLossModel m({-30, 2.0, -90, 1.0});
  EXPECT_EQ(m.CalculateSignalStrength(2), -36);
  // A distance whose metres underflow to 0 has a logarithm of -inf; the
  // signal saturates rather than being undefined.
  EXPECT_EQ(PacketLossModel().CalculateSignalStrength(std::numeric_limits<double>::denorm_min()),
            std::numeric_limits<int32_t>::max());
}

TEST(PacketLossModel, PathBetweenTwoPoints) {
  PacketLossModel m;
  const struct {
    PacketLossModel::Point a, b;
    double distance;
    int32_t dbm;
  } cases[] = {
      {{0, 0}, {3, 4}, 5, 35},
      {{10, 10}, {10, 10}, 0, 0},
      {{-50, 20}, {50, 20}, 100, -16},
      {{1.5, -2}, {1.5, 998}, 1000, -56},
  };
  for (const auto& c : cases) {
    for (const auto& [a, b] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
      const auto path = m.CalculatePath(a, b);
      EXPECT_EQ(path.distance, c.distance) << a.x << "," << a.y << " " << b.x << "," << b.y;
      EXPECT_EQ(path.signal, c.dbm) << c.distance;
      const auto same = PacketLossModel::PathBetween(m.Get(), a, b);
      EXPECT_EQ(same.distance, path.distance);
      EXPECT_EQ(same.signal, path.signal);
    }
  }
}

TEST(PacketLossModel, DelayWithDefaults) {
  PacketLossModel m;
  const struct {
    int32_t signal;
    int64_t ns;
  } cases[] = {
      {0, 1'000'000},     {-10, 2'000'000},   {-30, 8'000'000},    {-60, 64'000'000},
      {-66, 97'005'860},  {-70, 100'000'000}, {-200, 100'000'000}, {10, 500'000},
      {std::numeric_limits<int32_t>::min(), 100'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(m.CalculatePacketDelay(c.signal), nanoseconds(c.ns)) << c.signal;
}

TEST(PacketLossModel, ValidateParameters) {
  const struct {
    double s1, n, t, scale;
    const char* err;  // empty: accepted
  } cases[] = {
      {0, 1, -50, 10, ""},
      {-100, 6, -120, 0.0254, ""},
      {0, 4, -100, 0.0254, ""},
      {-60, 4, -60, 0.0254, "minimum signal threshold must be lower than signal strength at 1m"},
      {-101, 7, -130, 0, "signal strength at 1m must be between -100 and 0 dBm"},
      {0.5, 4, -100, 1, "signal strength at 1m must be between -100 and 0 dBm"},
      {0, 0.9, -100, 1, "path loss exponent must be between 1 and 6"},
      {0, 6.1, -100, 1, "path loss exponent must be between 1 and 6"},
      {0, 4, -49, 1, "minimum signal threshold must be between -120 and -50 dBm"},
      {0, 4, -121, 1, "minimum signal threshold must be between -120 and -50 dBm"},
      {0, 4, -100, 0, "grid distance scale must be between 0 and 10 meters per grid unit"},
      {0, 4, -100, 10.01, "grid distance scale must be between 0 and 10 meters per grid unit"},
  };
  for (const auto& c : cases) {
    auto err = PacketLossModel::ValidateParameters(c.s1, c.n, c.t, c.scale);
    EXPECT_EQ(err.Message(), c.err) << c.s1 << " " << c.n << " " << c.t << " " << c.scale;
    EXPECT_EQ(static_cast<bool>(err), c.err[0] != '\0');
  }
}

TEST(PacketLossModel, SetReplacesAllFour) {
  PacketLossModel m;
  EXPECT_EQ(m.Get(), (PacketLossModel::Params{0, 4.0, -100, 0.0254}));
  m.Set({-30, 3, -90, 1});
  EXPECT_EQ(m.Get(), (PacketLossModel::Params{-30, 3, -90, 1}));
  EXPECT_EQ(m.CalculateSignalStrength(10), -60);
}

}  // namespace
}  // namespace zephrin::pathloss
