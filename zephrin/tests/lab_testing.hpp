// A lab for tests of the real program: zephrin started on a free port with
// the test database, fake radio sides in a private discovery directory, and
// hwsim messages built independently of the program's own codec.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/testing/http_client_testing.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"
#include "zephrin/testing/test_database_testing.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"
#include "zephrin/types/hwsim.hpp"

namespace zephrin::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kChannel6 = R"j({"interfaces":[{"name":"wlan0","type":"managed","channel":"6 (2437 MHz)"}]})j";

// One netlink attribute of a hand-made hwsim message.
struct Attr {
  uint16_t type;
  Bytes payload;
};

inline Bytes u32Bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// HWSIM_CMD_FRAME with exactly these attributes.
inline Bytes hwsimMessage(const std::vector<Attr>& attrs) {
  Bytes m(types::NL_ATTR_OFFSET, 0);
  m[4] = 0x1e;
  m[16] = types::HWSIM_CMD_FRAME;
  m[17] = 1;
  for (const auto& a : attrs) {
    const uint16_t len = static_cast<uint16_t>(4 + a.payload.size());
    m.push_back(static_cast<uint8_t>(len));
    m.push_back(static_cast<uint8_t>(len >> 8));
    m.push_back(static_cast<uint8_t>(a.type));
    m.push_back(static_cast<uint8_t>(a.type >> 8));
    m.insert(m.end(), a.payload.begin(), a.payload.end());
    while (m.size() % 4) m.push_back(0);
  }
  const uint32_t total = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(total >> (8 * i));
  return m;
}

// An 802.11 frame of `size` bytes (at least 24): type/subtype from `fc0`
// (0x80 a beacon, 0x08 data), the transmitter 02:00:00:00:00:<tx>, and
// bytes after the header that count from `seed`.
inline Bytes dot11Frame(uint8_t fc0, uint8_t tx, size_t size, uint8_t seed = 0) {
  Bytes f(std::max<size_t>(size, 24), 0);
  f[0] = fc0;
  for (int i = 4; i < 10; ++i) f[i] = 0xff;  // receiver: broadcast
  const uint8_t addr2[6] = {0x02, 0, 0, 0, 0, tx};
  std::copy(addr2, addr2 + 6, f.begin() + 10);
  std::copy(addr2, addr2 + 6, f.begin() + 16);
  for (size_t i = 24; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i);
  return f;
}

// The fixture of Zephrin's process tests: a private directory with the
// discovery directory "d" in it, the program started from there (`z`),
// fake radio sides (`radios`) and their positions in the test database
// (`rows`). A test's fixture derives from it and starts the program as it
// needs (`start`, or `args` and `startWith`); tear-down lets the radios go
// and expects the program to end with status 0 on SIGTERM.
class LabFixture : public ::testing::Test {
 protected:
  static constexpr auto kWait = std::chrono::seconds(10);

  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    disc = tmp / "d";
    // Started through a path that says "test", the program uses the test
    // database, where the tests put their node positions; through
    // `plainArgv0` it does not, wherever the build tree is.
    argv0 = tmp / "zephrin-test";
    ASSERT_EQ(::symlink(ZephrinBinary().c_str(), argv0.c_str()), 0);
    plainArgv0 = tmp / "zephrin-bin";
    ASSERT_EQ(::symlink(ZephrinBinary().c_str(), plainArgv0.c_str()), 0);
  }

  void TearDown() override {
    radios.clear();
    if (z) {
      z->Signal(SIGTERM);  // nothing once the test has collected it
      EXPECT_EQ(z->WaitExit(kWait), 0) << z->Stderr();
    }
  }

  // The program's arguments: the discovery directory, `listen`, and the
  // leveled log on standard error at `verbosity`.
  std::vector<std::string> args(const std::string& listen = "127.0.0.1:0", const std::string& verbosity = "5") const {
    return {"-virtio-discovery-dir", disc, "-listen", listen, "-logtostderr", "-v", verbosity};
  }

  // "WEBSERVER_URL=..." where nobody listens: the interface events keep
  // failing, which changes nothing else.
  static std::string noWebserver() {
    return fmt::format("WEBSERVER_URL=http://127.0.0.1:{}", common::testing::FreePort(true));
  }

  // Starts the program as `z` and waits until it scans the discovery
  // directory.
  void startWith(ZephrinProcess::Options o) {
    auto p = ZephrinProcess::Start(tmp.path(), std::move(o));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    z = std::move(*p);
    ASSERT_TRUE(z->WaitLog("Scanning discovery directory and subdirectories: " + disc, kWait)) << z->Stderr();
  }

  // The program with the test database on `port` of 127.0.0.1, the
  // interface events out of the way, `env` added.
  void start(std::vector<std::string> env = {}, const std::string& verbosity = "3") {
    port = common::testing::FreePort(true);
    ZephrinProcess::Options o;
    o.args = args(fmt::format("127.0.0.1:{}", port), verbosity);
    o.argv0 = argv0;
    o.extra_env = {noWebserver()};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    startWith(std::move(o));
  }

  // A radio side of `lab` at (x, y) listening at its socket in the
  // discovery directory; the program finds it there.
  FakeRadio& addRadio(const std::string& lab, const std::string& node, double x, double y, FakeRadio::Options o) {
    rows.Put(node, x, y);
    std::filesystem::create_directories(disc + "/" + lab);
    auto r = FakeRadio::Listen(disc + "/" + lab + "/" + node + ".sock", o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    radios.push_back(std::move(*r));
    return *radios.back();
  }

  // A radio of `lab` at (x, y) on channel 6, connected, its MAC asked for
  // and its first wireless poll taken in.
  FakeRadio& radio(const std::string& lab, const std::string& node, double x, double y,
                   FakeRadio::Options o = channel6()) {
    FakeRadio& fr = addRadio(lab, node, x, y, o);
    EXPECT_TRUE(fr.WaitConnections(1, kWait)) << z->Stderr();
    EXPECT_TRUE(fr.MacRequest(1).ok());
    EXPECT_TRUE(waitReady(node)) << z->Stderr();
    return fr;
  }

  static FakeRadio::Options channel6() {
    FakeRadio::Options o;
    o.wireless_info = kChannel6;
    return o;
  }

  // The first poll's interface line (verbosity 2) follows the readiness.
  bool waitReady(const std::string& node) { return z->WaitLog("(" + node + "): Interface wlan0", kWait); }

  void send(FakeRadio& r, const Bytes& message) {
    auto res = r.SendFrame(message);
    ASSERT_TRUE(res.ok()) << res.error().Message();
  }

  common::testing::HttpAnswer http(const std::string& method, const std::string& path, const std::string& body = "") {
    common::testing::HttpOptions o;
    o.ipv4 = true;
    return common::testing::Http(port, method, "/api/v0/wireless" + path, body, {}, o);
  }

  std::string url(const std::string& path) const { return fmt::format("ws://127.0.0.1:{}/api/v0/wireless{}", port, path); }

  TempDir tmp;
  std::string disc, argv0, plainArgv0;
  int port = 0;
  NodeRows rows;
  std::unique_ptr<ZephrinProcess> z;
  std::vector<std::unique_ptr<FakeRadio>> radios;
};

}  // namespace zephrin::testing
