// The HTTP API of the real program over its own live state: fake radio sides
// in a private discovery directory, their positions in the test database,
// and plain HTTP requests on the program's listen address.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/testing/http_client_testing.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"
#include "zephrin/testing/test_database_testing.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"
#include "zephrin/tests/lab_testing.hpp"

namespace zephrin::testing {
namespace {

using namespace std::chrono_literals;
using common::testing::Http;
constexpr auto kWait = 10s;

std::string wirelessInfo(const std::string& ssid) {
  return fmt::format(R"j({{"interfaces":[{{"name":"wlan0","mac":"02:00:00:00:00:01","type":"managed","ssid":"{}","channel":"6 (2437 MHz)","tx_power":"20.00 dBm"}}]}})j",
                     ssid);
}

// The program on the IPv6 loopback with the test database, started for
// each test.
class HttpAPITest : public LabFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LabFixture::SetUp());
    port = common::testing::FreePort();
    ZephrinProcess::Options o;
    o.args = args(fmt::format("[::1]:{}", port));
    o.argv0 = argv0;
    o.extra_env = {noWebserver()};
    startWith(std::move(o));
  }

  // A radio of `lab` at (x, y), connected, its MAC asked for and its first
  // wireless poll taken in; sessions are numbered in the order of these calls.
  FakeRadio& radio(const std::string& lab, const std::string& node, double x, double y, const std::string& ssid) {
    FakeRadio::Options o;
    o.wireless_info = wirelessInfo(ssid);
    FakeRadio& fr = addRadio(lab, node, x, y, o);
    EXPECT_TRUE(fr.WaitConnections(1, kWait)) << z->Stderr();
    EXPECT_TRUE(fr.MacRequest(1).ok());
    EXPECT_TRUE(z->WaitLog(fmt::format("Received wireless info from client {} ({})", radios.size(), node), kWait))
        << z->Stderr();
    return fr;
  }

  common::testing::HttpAnswer get(const std::string& path) { return Http(port, "GET", "/api/v0/wireless" + path); }
};

TEST_F(HttpAPITest, QueriesShowTheLiveState) {
  const std::string labA = RandomUUID(), labB = RandomUUID();
  const std::string a1 = RandomUUID(), a2 = RandomUUID(), a3 = RandomUUID(), b1 = RandomUUID();

  // Before any session.
  EXPECT_EQ(get("/clients").body, "[]\n");
  EXPECT_EQ(get("/mac-addresses").body, "{}\n");

  auto& ra1 = radio(labA, a1, 0, 0, "ssid-a1");
  radio(labA, a2, 1000, 0, "ssid-a2");
  radio(labA, a3, 21000, 0, "ssid-a3");
  radio(labB, b1, 0, 1000, "ssid-b1");

  // Positions from the database, in registration order.
  auto clients = get("/clients");
  ASSERT_EQ(clients.status, 200);
  EXPECT_EQ(clients.headers["content-type"], "application/json");
  auto v = boost::json::parse(clients.body).as_array();
  ASSERT_EQ(v.size(), 4u);
  const std::vector<std::tuple<std::string, std::string, double, double>> want = {
      {a1, labA, 0, 0}, {a2, labA, 1000, 0}, {a3, labA, 21000, 0}, {b1, labB, 0, 1000}};
  for (size_t i = 0; i < v.size(); ++i) {
    const auto& c = v[i].as_object();
    const auto it = std::find_if(want.begin(), want.end(), [&](auto& w) { return std::get<0>(w) == c.at("nodeid").as_string(); });
    ASSERT_NE(it, want.end());
    EXPECT_EQ(c.at("labid").as_string(), std::get<1>(*it));
    EXPECT_EQ(c.at("x").to_number<double>(), std::get<2>(*it));
    EXPECT_EQ(c.at("y").to_number<double>(), std::get<3>(*it));
    EXPECT_EQ(c.at("active").as_bool(), true);
    EXPECT_EQ(std::string(c.at("addr").as_string()).rfind("rpc-client-" + std::get<0>(*it) + "-", 0), 0u);
    EXPECT_TRUE(std::regex_match(std::string(c.at("lastSeen").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  }
  const std::string clientsKeys = R"(\{"active":true,"addr":"[^"]+","id":\d+,"labid":"[^"]+","lastSeen":"[^"]+","nodeid":"[^"]+","x":\d+,"y":\d+\})";
  EXPECT_TRUE(std::regex_match(clients.body, std::regex("\\[" + clientsKeys + "(," + clientsKeys + "){3}\\]\n"))) << clients.body;

  // 1000 grid units: a link of -56 dBm; 20000 and more: none. Sessions of
  // different labs in range are linked too.
  const std::string params =
      R"("signal_parameters":{"default_signal_at_1m":0,"inches_to_meters":0.0254,"min_signal_threshold":-100,"path_loss_exponent":4})";
  const auto node = [&](int id, const std::string& n, const std::string& lab, int x, int y) {
    return fmt::format(R"({{"id":{},"nodeid":"{}","labid":"{}","x":{},"y":{},"active":true}})", id, n, lab, x, y);
  };
  const auto link = [](const std::string& f, const std::string& fl, const std::string& t, const std::string& tl,
                       const std::string& d, int s) {
    return fmt::format(R"({{"from_nodeid":"{}","from_labid":"{}","to_nodeid":"{}","to_labid":"{}","distance":{},"signal_strength":{}}})",
                       f, fl, t, tl, d, s);
  };
  EXPECT_EQ(get("/topology").body,
            "{\"links\":[" + link(a1, labA, a2, labA, "1000", -56) + "," + link(a1, labA, b1, labB, "1000", -56) + "," +
                link(a2, labA, b1, labB, "1414.213562373095", -62) + "],\"nodes\":[" + node(1, a1, labA, 0, 0) + "," +
                node(2, a2, labA, 1000, 0) + "," + node(3, a3, labA, 21000, 0) + "," + node(4, b1, labB, 0, 1000) +
                "]," + params + "}\n");

  // A lab's interfaces, from the radios' reports.
  const auto ifaces = [](const std::string& ssid) {
    return fmt::format(R"j([{{"name":"wlan0","mac":"02:00:00:00:00:01","type":"managed","ssid":"{}","channel":"6 (2437 MHz)","tx_power":"20.00 dBm"}}])j",
                       ssid);
  };
  EXPECT_EQ(get("/interfaces/" + labB).body, "{\"" + b1 + "\":" + ifaces("ssid-b1") + "}\n");
  auto labAIfaces = boost::json::parse(get("/interfaces/" + labA).body).as_object();
  EXPECT_EQ(labAIfaces.size(), 3u);
  EXPECT_EQ(boost::json::serialize(labAIfaces.at(a3)), ifaces("ssid-a3"));
  const std::string unknown = RandomUUID();
  auto missing = get("/interfaces/" + unknown);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"text":"No wireless interfaces found for lab ')" + unknown + R"('.","code":404})" "\n");

  // One frame of a1 on 2437 MHz: one -50 dBm count per receiver of its lab.
  auto sent = ra1.SendFrame(HwsimFrameMessage({0x08, 0x02, 0, 0}, 2437, -20));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(radios[1]->WaitRequests("injectFrame", 1, kWait));
  ASSERT_TRUE(radios[2]->WaitRequests("injectFrame", 1, kWait));
  const auto freqs = boost::json::parse(get("/frequencies").body).as_object();
  EXPECT_EQ(freqs.at("window_seconds").as_int64(), 10);
  EXPECT_EQ(boost::json::serialize(freqs.at("frequencies")),
            "{\"" + a1 + R"(":{"2437":{"packets_last_10s":2,"signal_stats":{"avg_signal":-50,"last_signal":-50,"min_signal":-50,"max_signal":-50}}}})");

  // The MAC registry, and the path-loss model changed over the wire.
  const auto macs = boost::json::parse(get("/mac-addresses").body).as_object();
  EXPECT_EQ(macs.size(), 4u);
  auto one = get("/mac-addresses/" + b1);
  EXPECT_EQ(one.body, fmt::format(R"({{"count":1,"mac_addresses":["{}"],"node_id":"{}"}})" "\n",
                                  std::string(macs.at(b1).as_array()[0].as_string()), b1));
  auto put = Http(port, "PUT", "/api/v0/wireless/path-loss-model",
                  R"({"default_signal_at_1m":-10,"path_loss_exponent":2,"min_signal_threshold":-60})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"text":"updated","code":200})" "\n");
  EXPECT_EQ(get("/path-loss-model").body,
            R"({"default_signal_at_1m":-10,"inches_to_meters":0.0254,"min_signal_threshold":-60,"path_loss_exponent":2})" "\n");
  EXPECT_TRUE(z->WaitLog(
      "Updated path loss model configuration: signal=-10.0dBm, exponent=2.0, threshold=-60.0dBm, inches_to_meters=0.0254",
      kWait));

  // A session that ends takes its MACs along.
  radios[3]->CloseConnection();
  ASSERT_TRUE(z->WaitLog("Removed MAC addresses for node " + b1, kWait));
  EXPECT_EQ(get("/mac-addresses/" + b1).body,
            R"({"text":"MAC addresses for node ')" + b1 + R"(' not found","code":404})" "\n");

  // One access line per request on standard output.
  EXPECT_NE(z->Stdout().find("\"GET http://[::1]:" + std::to_string(port) + "/api/v0/wireless/topology HTTP/1.1\" from [::1]:"),
            std::string::npos)
      << z->Stdout();
}

TEST_F(HttpAPITest, RouterAnswersOverTheWire) {
  auto a = get("/clients/");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  a = Http(port, "POST", "/api/v0/wireless/path-loss-model");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.headers["allow"], "GET, PUT");
  EXPECT_EQ(a.body, "");
  a = Http(port, "GET", "/elsewhere");
  EXPECT_EQ(a.status, 404);
  // The live feed's route takes only WebSocket upgrades.
  a = get("/rpcap");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(z->WaitLog("Failed to upgrade WebSocket connection: ", kWait));
  a = get("/debug");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.headers["location"], "/api/v0/wireless/debug/pprof/");
  // The index page of the working directory (the test's, which has none).
  a = get("");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(z->Stdout().find("/elsewhere"), std::string::npos) << "a path outside the prefix was logged";
}

}  // namespace
}  // namespace zephrin::testing
