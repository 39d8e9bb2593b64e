// The interface events of the real program as the web server meets them:
// the built zephrin, fake radio sides, the test database, and a web server
// stand-in (Debian's python3-websockets) that records what it gets. The
// program runs with its own periods: 10 s broadcasts and change checks,
// back-off from 1 s, a 1 s pause after a broken connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/net/tls_testing.hpp"
#include "common/testing/http_client_testing.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"
#include "zephrin/testing/test_database_testing.hpp"
#include "zephrin/testing/webserver_standin.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"
#include "zephrin/tests/lab_testing.hpp"

namespace zephrin::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;
// Two change checks or broadcasts, 10 s apart, and some room.
constexpr auto kBeat = 25s;
constexpr const char* kIdentity = "{\"client_uuid\":\"zephrin\"}\n";

std::string wirelessInfo(const std::string& ssid) {
  return fmt::format(R"j({{"interfaces":[{{"name":"wlan0","ssid":"{}","channel":"6 (2437 MHz)"}}]}})j", ssid);
}
std::string interfaces(const std::string& ssid) {
  return fmt::format(R"j([{{"name":"wlan0","mac":"","type":"","ssid":"{}","channel":"6 (2437 MHz)","tx_power":""}}])j", ssid);
}
std::string eventText(const std::string& lab, const std::string& node, const std::string& event,
                      const std::string& ifaces) {
  return fmt::format(
      R"({{"data":{{"interfaces":{}}},"element_id":"{}","element_type":"wireless_interface","event":"{}","event_type":"wireless_interface_event","lab_id":"{}"}})"
      "\n",
      ifaces, node, event, lab);
}

// The events of one node among the messages, as "EVENT" or "EVENT <ssid>".
std::vector<std::string> eventsOf(const std::vector<std::string>& messages, const std::string& node) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m == kIdentity) continue;
    const auto v = boost::json::parse(m).as_object();
    if (v.at("element_id").as_string() != node) continue;
    out.push_back(std::string(v.at("event").as_string()));
  }
  return out;
}

class WebserverEventsTest : public LabFixture {
 protected:
  std::unique_ptr<WebserverStandin> standin(const std::string& plan, const std::string& cert = "") {
    WebserverStandin::Options o;
    o.port = common::testing::FreePort(true);
    o.plan = plan;
    if (!cert.empty()) {
      o.cert_file = tmp / (cert + ".pem");
      o.key_file = tmp / (cert + "-key.pem");
    }
    auto s = WebserverStandin::Start(tmp.path(), o);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // Starts the program with `url` as WEBSERVER_URL; with the test database
  // unless `database` is false.
  void start(const std::string& url, bool database = true, std::vector<std::string> env = {}) {
    ZephrinProcess::Options o;
    o.args = args();
    o.argv0 = database ? argv0 : plainArgv0;
    o.extra_env = std::move(env);
    o.extra_env.push_back("WEBSERVER_URL=" + url);
    startWith(std::move(o));
  }

  // A radio of `lab` at (0, 0), connected.
  FakeRadio& radio(const std::string& lab, const std::string& node, const std::string& ssid) {
    FakeRadio::Options o;
    o.wireless_info = wirelessInfo(ssid);
    FakeRadio& fr = addRadio(lab, node, 0, 0, o);
    EXPECT_TRUE(fr.WaitConnections(1, kWait)) << z->Stderr();
    return fr;
  }

  // Stops the program and expects an exit with status 0 well before the
  // 3 s it would wait for tasks that do not end.
  void stopAtOnce(const std::string& state) {
    const auto t0 = std::chrono::steady_clock::now();
    z->Signal(SIGTERM);
    auto st = z->WaitExit(kWait);
    ASSERT_TRUE(st.has_value()) << state << ": still running\n" << z->Stderr();
    EXPECT_EQ(*st, 0) << state;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << state << "\n" << z->Stderr();
  }

  // The times of the leveled log lines that contain `text`, in seconds of
  // the day.
  std::vector<double> logTimes(const std::string& text) const {
    std::vector<double> out;
    std::istringstream in(z->Stderr());
    const std::regex stamp(R"(^[IWE]\d{4} (\d\d):(\d\d):(\d\d\.\d+) )");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (l.find(text) == std::string::npos || !std::regex_search(l, m, stamp)) continue;
      out.push_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]));
    }
    return out;
  }
};

TEST_F(WebserverEventsTest, ANodesEventsFromItsFirstReportToItsSessionEnd) {
  auto s = standin("greet");
  start(fmt::format("http://127.0.0.1:{}", s->Port()));
  ASSERT_TRUE(s->WaitMessages(1, kWait)) << z->Stderr();
  EXPECT_EQ(s->Messages().front(), kIdentity);
  EXPECT_EQ(s->Records().front().path, "/ws/ui");

  const std::string lab = RandomUUID(), node = RandomUUID();
  auto& r = radio(lab, node, "first");
  const std::string added = eventText(lab, node, "ADDED", interfaces("first"));
  const std::string updated = eventText(lab, node, "UPDATED", interfaces("first"));
  ASSERT_TRUE(s->WaitFor([&](const auto&) {
    auto m = s->Messages();
    return std::count(m.begin(), m.end(), added) == 1 && std::count(m.begin(), m.end(), updated) >= 1;
  }, kBeat)) << z->Stderr();

  // A changed report, taken in by the next poll, is MODIFIED at the next check.
  FakeRadio::Options o;
  o.wireless_info = wirelessInfo("second");
  r.SetOptions(o);
  const std::string modified = eventText(lab, node, "MODIFIED", interfaces("second"));
  ASSERT_TRUE(s->WaitFor([&](const auto&) {
    auto m = s->Messages();
    return std::count(m.begin(), m.end(), modified) == 1;
  }, 2 * kBeat)) << z->Stderr();

  r.CloseConnection();
  const std::string deleted = eventText(lab, node, "DELETED", "null");
  ASSERT_TRUE(s->WaitFor([&](const auto&) {
    auto m = s->Messages();
    return std::count(m.begin(), m.end(), deleted) == 1;
  }, kWait)) << z->Stderr();
  // The next broadcast and check pass without a word of the node.
  ASSERT_TRUE(z->WaitLog("Checking interface changes for", kBeat)) << z->Stderr();
  std::this_thread::sleep_for(11s);
  const auto events = eventsOf(s->Messages(), node);
  // UPDATED may come first: the broadcast and the change check both beat
  // every 10 s from the start, the check 100 ms later.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "DELETED");
  EXPECT_EQ(std::count(events.begin(), events.end(), "ADDED"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "MODIFIED"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "DELETED"), 1);
  EXPECT_LT(std::find(events.begin(), events.end(), "ADDED"), std::find(events.begin(), events.end(), "MODIFIED"));
  EXPECT_TRUE(z->WaitLog("Successfully sent wireless interface event for lab " + lab + ", node " + node, 0ms));
}

TEST_F(WebserverEventsTest, ASocketRemovedUnderItsSessionGivesTwoDeleted) {
  auto s = standin("greet");
  start(fmt::format("http://127.0.0.1:{}", s->Port()));
  ASSERT_TRUE(s->WaitMessages(1, kWait));
  const std::string lab = RandomUUID(), node = RandomUUID();
  auto& r = radio(lab, node, "x");
  ASSERT_TRUE(z->WaitLog("Received wireless info from client", kWait));
  std::filesystem::remove(r.Path());
  ASSERT_TRUE(z->WaitLog("Socket removed: " + r.Path(), kWait)) << z->Stderr();
  r.CloseConnection();
  const std::string deleted = eventText(lab, node, "DELETED", "null");
  ASSERT_TRUE(s->WaitFor([&](const auto&) {
    auto m = s->Messages();
    return std::count(m.begin(), m.end(), deleted) == 2;
  }, kWait)) << z->Stderr();
}

TEST_F(WebserverEventsTest, NothingOfANodeAfterItsDeletedWhenSessionsEndAcrossABroadcast) {
  auto s = standin("greet");
  start(fmt::format("http://127.0.0.1:{}", s->Port()));
  ASSERT_TRUE(s->WaitMessages(1, kWait));
  const std::string lab = RandomUUID();
  std::vector<std::string> nodes;
  for (int i = 0; i < 16; ++i) {
    nodes.push_back(RandomUUID());
    radio(lab, nodes.back(), "x");
  }
  // Wait for a broadcast that shows every node, then end the sessions one
  // by one over the next broadcast.
  const auto updatedAll = [&] {
    for (const auto& n : nodes) {
      auto e = eventsOf(s->Messages(), n);
      if (std::count(e.begin(), e.end(), "UPDATED") < 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(s->WaitFor([&](const auto&) { return updatedAll(); }, kBeat)) << z->Stderr();
  std::this_thread::sleep_for(9s);
  for (auto& r : radios) {
    r->CloseConnection();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(s->WaitFor([&](const auto&) {
    for (const auto& n : nodes) {
      auto e = eventsOf(s->Messages(), n);
      if (std::count(e.begin(), e.end(), "DELETED") < 1) return false;
    }
    return true;
  }, kWait)) << z->Stderr();
  // One more broadcast and change check pass.
  std::this_thread::sleep_for(11s);
  for (const auto& n : nodes) {
    const auto e = eventsOf(s->Messages(), n);
    EXPECT_EQ(e.back(), "DELETED") << n;
    EXPECT_EQ(std::count(e.begin(), e.end(), "DELETED"), 1) << n;
  }
}

TEST_F(WebserverEventsTest, WithoutADatabaseOnlyUpdatedAndDeleted) {
  auto s = standin("greet");
  start(fmt::format("http://127.0.0.1:{}", s->Port()), /*database=*/false);
  ASSERT_TRUE(z->WaitLog("Continuing without database", kWait)) << z->Stderr();
  const std::string lab = RandomUUID(), node = RandomUUID();
  auto& r = radio(lab, node, "x");
  const std::string updated = eventText(lab, node, "UPDATED", interfaces("x"));
  ASSERT_TRUE(s->WaitFor([&](const auto&) {
    auto m = s->Messages();
    return std::count(m.begin(), m.end(), updated) >= 2;
  }, kBeat)) << z->Stderr();
  r.CloseConnection();
  ASSERT_TRUE(s->WaitFor([&](const auto&) {
    auto e = eventsOf(s->Messages(), node);
    return !e.empty() && e.back() == "DELETED";
  }, kWait));
  for (const auto& e : eventsOf(s->Messages(), node)) EXPECT_THAT(e, ::testing::AnyOf("UPDATED", "DELETED"));
}

TEST_F(WebserverEventsTest, RedialAtOnceReconnectAfterAPauseBackOffWhenUnreachable) {
  // Closed at once after each handshake: dialled again at once.
  {
    auto s = standin("close,close,greet");
    start(fmt::format("http://127.0.0.1:{}", s->Port()));
    ASSERT_TRUE(s->WaitMessages(1, kWait)) << z->Stderr();
    EXPECT_EQ(s->Connections(), 3);
    EXPECT_EQ(z->CountLog("Failed to read initial server message: "), 2);
    EXPECT_EQ(z->CountLog("retrying in"), 0);
    stopAtOnce("identified");
  }
  // Broken after the identity: a new connection after 1 s.
  {
    auto s = standin("bounce,greet");
    start(fmt::format("http://127.0.0.1:{}", s->Port()));
    ASSERT_TRUE(s->WaitFor([](const auto& rs) {
      for (auto& r : rs)
        if (r.conn == 2 && r.kind == "msg") return true;
      return false;
    }, kWait)) << z->Stderr();
    double closed = 0, reopened = 0;
    for (const auto& r : s->Records()) {
      if (r.conn == 1 && r.kind == "close") closed = r.t;
      if (r.conn == 2 && r.kind == "open") reopened = r.t;
    }
    EXPECT_GE(reopened - closed, 0.9);
    EXPECT_TRUE(z->WaitLog("Reconnect signal received, closing current connection", 0ms));
    stopAtOnce("identified again");
  }
  // Nobody listening: 1, 2, 4 s between the attempts.
  {
    const int port = common::testing::FreePort(true);
    start(fmt::format("http://127.0.0.1:{}", port));
    ASSERT_TRUE(z->WaitLog("retrying in 4s", kWait)) << z->Stderr();
    ASSERT_TRUE(z->WaitLog(fmt::format("Attempting to connect to UI events websocket at ws://127.0.0.1:{}/ws/ui", port), kWait, 4));
    const auto times = logTimes("Attempting to connect to UI events websocket at");
    ASSERT_GE(times.size(), 4u);
    EXPECT_GE(times[1] - times[0], 0.95);
    EXPECT_GE(times[2] - times[1], 1.95);
    EXPECT_GE(times[3] - times[2], 3.95);
    for (const char* pause : {", retrying in 1s", ", retrying in 2s", ", retrying in 4s"})
      EXPECT_EQ(z->CountLog(pause), 1) << pause;
    stopAtOnce("backing off");
  }
}

TEST_F(WebserverEventsTest, TheWebServersCertificateIsVerified) {
  ASSERT_TRUE(common::net::testing::MakeTestCertificates(tmp.path()));
  const std::string trust = "SSL_CERT_FILE=" + (tmp / "ca.pem");
  // Trusted, for the host asked for.
  {
    auto s = standin("greet", "dnsonly");
    start(fmt::format("https://localhost:{}", s->Port()), true, {trust});
    ASSERT_TRUE(s->WaitMessages(1, kWait)) << z->Stderr();
    EXPECT_EQ(s->Messages().front(), kIdentity);
    EXPECT_TRUE(z->WaitLog(fmt::format("Websocket URL: wss://localhost:{}/ws/ui", s->Port()), 0ms));
    stopAtOnce("identified over TLS");
  }
  // Signed by an authority nobody trusts here; and the right authority for
  // another name than the address dialled.
  for (auto [cert, host] : std::vector<std::pair<std::string, std::string>>{{"stranger", "localhost"}, {"dnsonly", "127.0.0.1"}}) {
    auto s = standin("greet", cert);
    start(fmt::format("https://{}:{}", host, s->Port()), true, {trust});
    ASSERT_TRUE(z->WaitLog("Failed to connect to UI events websocket: ", kWait, 2)) << z->Stderr();
    EXPECT_EQ(s->Messages().size(), 0u) << cert;
    EXPECT_NE(z->Stderr().find("certificate verify failed"), std::string::npos) << cert << "\n" << z->Stderr();
    stopAtOnce("refused " + cert);
  }
}

TEST_F(WebserverEventsTest, SigtermEndsAtOnceInEveryStateOfTheConnection) {
  // Dialling: the server accepts the connection and never answers.
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    start(fmt::format("https://127.0.0.1:{}", ntohs(a.sin_port)));
    ASSERT_TRUE(z->WaitLog("Attempting to connect to UI events websocket at", kWait));
    std::this_thread::sleep_for(300ms);
    stopAtOnce("dialling");
    ::close(fd);
  }
  // Backing off.
  {
    start(fmt::format("http://127.0.0.1:{}", common::testing::FreePort(true)));
    ASSERT_TRUE(z->WaitLog("retrying in 1s", kWait));
    stopAtOnce("backing off");
  }
  // Waiting for the server's first message, identified, and writing to a
  // server that no longer reads.
  for (const char* plan : {"never", "greet", "stall"}) {
    auto s = standin(plan);
    start(fmt::format("http://127.0.0.1:{}", s->Port()));
    ASSERT_TRUE(z->WaitLog("Waiting for server's initial message...", kWait)) << plan;
    std::this_thread::sleep_for(300ms);
    stopAtOnce(plan);
  }
}

}  // namespace
}  // namespace zephrin::testing
