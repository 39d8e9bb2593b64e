// The interface events in process, against the web server stand-in on a
// loopback port: the messages byte for byte, the change check, the order of
// events around a node's removal, the queue and the write limit, and every
// wait of the connection manager ending with the server's context. The
// periods are shortened here; the process tests use the real ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/core/task_group.hpp"
#include "common/testing/http_client_testing.hpp"
#include "common/testing/websocket_server_testing.hpp"
#include "zephrin/events/message.hpp"
#include "zephrin/events/webserver_events.hpp"
#include "zephrin/testing/webserver_standin.hpp"
#include "zephrin/testing/zephrin_process_testing.hpp"
#include "zephrin/testing/log_capture_testing.hpp"

namespace zephrin::events {
namespace {

using namespace std::chrono_literals;
using testing::StandinRecord;
using testing::WebserverStandin;
constexpr auto kWait = 10s;

types::WirelessInfoDump report(std::string ssid, size_t stations = 0) {
  types::WirelessInfoDump d;
  d.InterfacesPresent = true;
  types::WirelessInterface i;
  i.Name = "wlan0";
  i.SSID = std::move(ssid);
  i.Channel = "6 (2437 MHz)";
  for (size_t k = 0; k < stations; ++k) {
    types::WirelessStationInfo s;
    s.ClientMAC = fmt::format("02:00:00:00:{:02x}:{:02x}", k >> 8, k & 0xff);
    s.RxBytes = std::string(200, 'x');
    i.Stations.push_back(std::move(s));
  }
  d.Interfaces.push_back(std::move(i));
  return d;
}

std::string eventText(const std::string& lab, const std::string& node, const std::string& event,
                      const std::string& interfaces) {
  return fmt::format(
      R"({{"data":{{"interfaces":{}}},"element_id":"{}","element_type":"wireless_interface","event":"{}","event_type":"wireless_interface_event","lab_id":"{}"}})"
      "\n",
      interfaces, node, event, lab);
}

constexpr const char* kIface = R"j([{"name":"wlan0","mac":"","type":"","ssid":"s1","channel":"6 (2437 MHz)","tx_power":""}])j";

TEST(Messages, EventAndIdentityTexts) {
  EXPECT_EQ(kIdentityMessage, "{\"client_uuid\":\"zephrin\"}\n");
  auto e = BuildInterfaceEvent("lab<1>", "node&1", kAdded, std::make_shared<types::WirelessInfoDump>(report("s1")));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->payload, eventText("lab\\u003c1\\u003e", "node\\u00261", "ADDED", kIface));
  EXPECT_EQ(e->interfaces, 1u);
  auto d = BuildInterfaceEvent("l", "n", kDeleted, nullptr);
  EXPECT_EQ(d->payload, eventText("l", "n", "DELETED", "null"));
  types::WirelessInfoDump absent;
  auto u = BuildInterfaceEvent("l", "n", kUpdated, std::make_shared<types::WirelessInfoDump>(absent));
  EXPECT_EQ(u->payload, eventText("l", "n", "UPDATED", "null"));
  absent.InterfacesPresent = true;
  u = BuildInterfaceEvent("l", "n", kUpdated, std::make_shared<types::WirelessInfoDump>(absent));
  EXPECT_EQ(u->payload, eventText("l", "n", "UPDATED", "[]"));
}

TEST(Messages, EndpointOfTheBaseURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://localhost:443", "wss://localhost:443/ws/ui"},
      {"http://web:8080", "ws://web:8080/ws/ui"},
      {"https://web/", "wss://web//ws/ui"},
      {"web:80", "web:80/ws/ui"},
      {"http://a/https://b", "ws://a/wss://b/ws/ui"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UIEventsURL(in), out) << in;
}

Periods fast() {
  Periods p;
  p.broadcast = 200ms;
  p.firstBackoff = 100ms;
  p.maxBackoff = 400ms;
  p.reconnectPause = 300ms;
  p.handshakeLimit = 2s;
  p.writeLimit = 1s;
  return p;
}

// The events object with its connection manager running.
class Events {
 public:
  Events(std::string url, Periods p = fast())
      : ctx(common::Context::WithCancel(common::Context::Background())), ev(ctx, std::move(url), wireless, p) {
    tasks.Go("manager", [this] { ev.maintainWebsocketConnection(); });
  }
  ~Events() { Stop(); }
  // Cancels and waits for the manager; false when it did not end in time.
  bool Stop() {
    ctx->Cancel();
    return tasks.WaitFor(std::chrono::milliseconds(kWait));
  }
  bool WaitConnected() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!ev.Connected()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  wireless::WirelessState wireless;
  common::ContextPtr ctx;
  WebserverEvents ev;
  common::TaskGroup tasks;
};

class EventsTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebserverStandin> standin(std::string plan, double late = 1) {
    WebserverStandin::Options o;
    o.port = common::testing::FreePort(true);
    o.plan = std::move(plan);
    o.late_seconds = late;
    auto s = WebserverStandin::Start(tmp.path(), o);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  static std::string url(const WebserverStandin& s) { return fmt::format("http://127.0.0.1:{}", s.Port()); }

  testing::TempDir tmp;
  testing::LogCapture log;
};

TEST_F(EventsTest, ConnectionIsUpAtItsHandshakeAndIdentifiesAfterTheFirstMessage) {
  auto s = standin("late", 1);
  Events e(url(*s));
  ASSERT_TRUE(e.WaitConnected());
  // Before the server's first message: the event goes out already.
  e.ev.notifyWirelessInterfaceDeleted("lab-1", "node-1");
  ASSERT_TRUE(s->WaitMessages(2, kWait)) << log.Text();
  EXPECT_THAT(s->Messages(), ::testing::ElementsAre(eventText("lab-1", "node-1", "DELETED", "null"),
                                                    "{\"client_uuid\":\"zephrin\"}\n"));
  EXPECT_EQ(s->Records().front().path, "/ws/ui");
  for (const char* line : {"maintainWebsocketConnection: Starting...", "Successfully connected to UI events websocket",
                           "Waiting for server's initial message...", "Received initial server message: hello, late",
                           "Sending zephrin identification message...", "Started reading websocket messages...",
                           "Successfully sent wireless interface event for lab lab-1, node node-1"})
    EXPECT_TRUE(log.Has('I', line)) << line << "\n" << log.Text();
  EXPECT_TRUE(log.Has('I', fmt::format("Websocket URL: ws://127.0.0.1:{}/ws/ui", s->Port())));
  EXPECT_TRUE(e.Stop());
  EXPECT_TRUE(log.Has('I', "Shutting down UI events websocket connection")) << log.Text();
}

TEST_F(EventsTest, ChangeCheckAnnouncesAddedAndModifiedOnce) {
  auto s = standin("greet");
  Events e(url(*s));
  ASSERT_TRUE(e.WaitConnected());
  ASSERT_TRUE(s->WaitMessages(1, kWait));  // the identity
  e.wireless.Store("n1", "lab-a", report("s1"));
  e.ev.checkAndNotifyInterfaceChanges();
  e.ev.checkAndNotifyInterfaceChanges();  // byte-identical: nothing
  e.wireless.Store("n1", "lab-a", report("s2"));
  e.ev.checkAndNotifyInterfaceChanges();
  // Gone from the stored state (with its lab): forgotten, no event.
  e.wireless.Forget("n1");
  e.ev.checkAndNotifyInterfaceChanges();
  e.wireless.Store("n1", "lab-a", report("s2"));
  e.ev.checkAndNotifyInterfaceChanges();  // seen anew
  ASSERT_TRUE(s->WaitMessages(4, kWait)) << log.Text();
  std::this_thread::sleep_for(200ms);
  const std::string s2 = R"j([{"name":"wlan0","mac":"","type":"","ssid":"s2","channel":"6 (2437 MHz)","tx_power":""}])j";
  EXPECT_THAT(s->Messages(), ::testing::ElementsAre("{\"client_uuid\":\"zephrin\"}\n", eventText("lab-a", "n1", "ADDED", kIface),
                                                    eventText("lab-a", "n1", "MODIFIED", s2),
                                                    eventText("lab-a", "n1", "ADDED", s2)));
  EXPECT_TRUE(log.Has('I', "Interface state changed for node n1 (event: ADDED, interfaces: 1)"));
  EXPECT_TRUE(log.Has('I', "Interface deleted for node n1"));
}

TEST_F(EventsTest, BroadcastSendsUpdatedForEveryStoredNode) {
  auto s = standin("greet");
  Events e(url(*s));
  e.wireless.Store("n1", "lab-a", report("s1"));
  e.wireless.Store("n2", "lab-b", types::WirelessInfoDump{});
  ASSERT_TRUE(e.WaitConnected());
  ASSERT_TRUE(s->WaitMessages(1, kWait));
  e.ev.broadcastWirelessInterfaceState();
  ASSERT_TRUE(s->WaitMessages(3, kWait));
  EXPECT_THAT(s->Messages(), ::testing::ElementsAre("{\"client_uuid\":\"zephrin\"}\n", eventText("lab-a", "n1", "UPDATED", kIface),
                                                    eventText("lab-b", "n2", "UPDATED", "null")));
  // The periodic task does the same every period until its context ends.
  common::TaskGroup g;
  g.Go("broadcast", [&] { e.ev.runPeriodicWirelessInterfaceBroadcast(); });
  ASSERT_TRUE(s->WaitMessages(7, kWait));
  e.ctx->Cancel();
  EXPECT_TRUE(g.WaitFor(std::chrono::milliseconds(kWait)));
  EXPECT_TRUE(log.Has('I', "Stopping periodic wireless interface broadcast"));
}

TEST_F(EventsTest, NothingOfANodeLeavesAfterItsDeleted) {
  auto s = standin("greet");
  Events e(url(*s));
  ASSERT_TRUE(e.WaitConnected());
  ASSERT_TRUE(s->WaitMessages(1, kWait));
  // Broadcasts and change checks run while the nodes' sessions end one
  // after the other, as a session's clean-up does it: forget the state,
  // then announce the deletion.
  constexpr int kNodes = 60;
  for (int i = 0; i < kNodes; ++i) e.wireless.Store(fmt::format("n{}", i), "lab", report("s"));
  std::atomic<bool> done{false};
  std::thread broadcaster([&] {
    // Paced so that the queue never fills: a dropped DELETED would prove
    // nothing.
    while (!done) {
      e.ev.broadcastWirelessInterfaceState();
      e.ev.checkAndNotifyInterfaceChanges();
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < kNodes; ++i) {
    const std::string node = fmt::format("n{}", i);
    e.wireless.Forget(node);
    e.ev.notifyWirelessInterfaceDeleted("lab", node);
    std::this_thread::sleep_for(2ms);
  }
  done = true;
  broadcaster.join();
  ASSERT_FALSE(log.Has('W', "Websocket event queue full, dropping interface event"));
  // Every node's DELETED arrives, and nothing of the node after it.
  ASSERT_TRUE(s->WaitFor(
      [&](const std::vector<StandinRecord>& rs) {
        int deleted = 0;
        for (const auto& r : rs) deleted += r.data.find("\"event\":\"DELETED\"") != std::string::npos;
        return deleted >= kNodes;
      },
      kWait))
      << log.Text();
  std::set<std::string> deleted;
  for (const auto& m : s->Messages()) {
    if (m.find("client_uuid") != std::string::npos) continue;
    const auto v = boost::json::parse(m).as_object();
    const std::string node(v.at("element_id").as_string());
    const std::string event(v.at("event").as_string());
    EXPECT_FALSE(deleted.count(node)) << event << " of " << node << " after its DELETED";
    if (event == "DELETED") deleted.insert(node);
  }
  EXPECT_EQ(deleted.size(), static_cast<size_t>(kNodes));
}

TEST_F(EventsTest, WithoutAConnectionEventsAreDroppedAndTheDialBacksOff) {
  // Nobody listens on the port.
  const int port = common::testing::FreePort(true);
  Events e(fmt::format("http://127.0.0.1:{}", port));
  e.ev.notifyWirelessInterfaceDeleted("lab", "n");
  EXPECT_TRUE(log.Has('W', "Websocket not connected, skipping interface event"));
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws/ui", port);
  const auto attempts = [&] {
    int n = 0;
    for (const auto& m : log.Messages('W')) n += m.rfind("Failed to connect to UI events websocket: ", 0) == 0;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (attempts() < 5 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GE(attempts(), 5) << log.Text();
  std::vector<std::string> pauses;
  for (const auto& m : log.Messages('W')) {
    if (m.rfind("Failed to connect to UI events websocket: ", 0) != 0) continue;
    EXPECT_NE(m.find("connection refused"), std::string::npos) << m;
    pauses.push_back(m.substr(m.rfind(", retrying in ") + 14));
  }
  pauses.resize(5);
  EXPECT_THAT(pauses, ::testing::ElementsAre("100ms", "200ms", "400ms", "400ms", "400ms"));
  EXPECT_TRUE(log.Has('I', "Attempting to connect to UI events websocket at " + url));
  EXPECT_TRUE(e.Stop());
  EXPECT_TRUE(log.Has('I', "Shutting down websocket connection manager")) << log.Text();
}

TEST_F(EventsTest, AServerThatClosesAtOnceIsRedialledAtOnce) {
  auto s = standin("close,close,close,greet");
  Events e(url(*s));
  ASSERT_TRUE(s->WaitMessages(1, kWait)) << log.Text();  // the identity on the fourth connection
  EXPECT_EQ(s->Connections(), 4);
  EXPECT_EQ(s->Messages(4), std::vector<std::string>{"{\"client_uuid\":\"zephrin\"}\n"});
  int failedFirstReads = 0;
  for (const auto& m : log.Messages('W')) failedFirstReads += m.rfind("Failed to read initial server message: ", 0) == 0;
  EXPECT_EQ(failedFirstReads, 3) << log.Text();
  for (const auto& m : log.Messages('W')) EXPECT_EQ(m.find("retrying in"), std::string::npos) << m;
}

TEST_F(EventsTest, ABrokenConnectionIsReplacedAfterThePause) {
  auto s = standin("bounce,greet");
  Events e(url(*s));
  ASSERT_TRUE(s->WaitFor([](const auto& rs) {
    return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.kind == "open"; }) >= 2;
  }, kWait)) << log.Text();
  const auto rs = s->Records();
  // The pause is measured from the identity on the first connection: the
  // stand-in closes right after it, and its own "close" record follows the
  // closing handshake, which the client may have seen (and begun its pause
  // at) a little earlier.
  double identified = 0, reopened = 0;
  for (const auto& r : rs) {
    if (r.conn == 1 && r.kind == "msg" && identified == 0) identified = r.t;
    if (r.conn == 2 && r.kind == "open") reopened = r.t;
  }
  ASSERT_GT(identified, 0) << "no identity on the first connection";
  EXPECT_GE(reopened - identified, 0.3);  // the reconnect pause
  for (const char* line : {"Reconnect signal received, closing current connection"})
    EXPECT_TRUE(log.Has('I', line)) << line << "\n" << log.Text();
  bool readError = false;
  for (const auto& m : log.Messages('W')) readError |= m.rfind("Websocket read error (connection closed): ", 0) == 0;
  EXPECT_TRUE(readError) << log.Text();
  ASSERT_TRUE(s->WaitMessages(2, kWait));
  EXPECT_EQ(s->Messages(2), std::vector<std::string>{"{\"client_uuid\":\"zephrin\"}\n"});
}

TEST_F(EventsTest, AServerThatClosesAndHoldsTheConnectionIsLeftWithinTheWriteLimit) {
  // Its close comes instead of the first message, and it never ends the
  // connection afterwards.
  common::testing::WebSocketServer s(common::testing::WebSocketServer::Mode::CloseAndHold);
  Periods p = fast();
  p.writeLimit = 300ms;
  Events e(fmt::format("http://127.0.0.1:{}", s.Port()), p);
  const std::string failed = "Failed to read initial server message: websocket: close 1001: going away";
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!log.Has('W', failed) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.Has('W', failed)) << log.Text();
  EXPECT_TRUE(e.Stop());
}

TEST_F(EventsTest, AServerThatStopsReadingFailsTheWriteAndFillsTheQueue) {
  auto s = standin("stall,greet");
  Periods p = fast();
  // Room for the queue to fill behind the stuck write, also in slow
  // (sanitizer) builds.
  p.writeLimit = 6s;
  Events e(url(*s), p);
  // Identified (the identity is written, the server reads no more).
  ASSERT_TRUE(e.WaitConnected());
  for (auto end = std::chrono::steady_clock::now() + kWait;
       !log.Has('I', "Started reading websocket messages...") && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  // Events of some 10 kB, far more than the socket buffers and the queue
  // hold, while the first connection's write is stuck.
  for (int i = 0; i < 50; ++i) e.wireless.Store(fmt::format("n{}", i), "lab", report("s", 40));
  const auto end = std::chrono::steady_clock::now() + kWait;
  bool full = false;
  for (int round = 1; !full && std::chrono::steady_clock::now() < end; ++round) {
    e.ev.broadcastWirelessInterfaceState();
    if (round % 5 == 0) full = log.Text().find("] Websocket event queue full, dropping interface event\n") != std::string::npos;
  }
  EXPECT_TRUE(full) << "the queue never filled";
  EXPECT_EQ(s->Connections(), 1) << "the queue filled only after the stuck connection was replaced";
  // The write that does not finish within its limit fails the connection,
  // and the next one takes over.
  ASSERT_TRUE(s->WaitFor([](const auto& rs) {
    for (auto& r : rs)
      if (r.conn == 2 && r.kind == "msg") return true;
    return false;
  }, kWait)) << log.Text();
  bool writeFailed = false;
  for (const auto& m : log.Messages('E')) writeFailed |= m.rfind("Failed to send interface event via websocket: ", 0) == 0;
  EXPECT_TRUE(writeFailed) << log.Text();
}

TEST_F(EventsTest, EveryWaitEndsWithTheContext) {
  // The dial of a server that accepts and never answers the handshake.
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Periods p = fast();
    p.handshakeLimit = 60s;
    Events e(fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port)), p);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(e.Stop()) << "the dial did not end";
    ::close(fd);
  }
  // The back-off.
  {
    Periods p = fast();
    p.firstBackoff = 60s;
    Events e(fmt::format("http://127.0.0.1:{}", common::testing::FreePort(true)), p);
    const auto backingOff = [&] {
      for (const auto& m : log.Messages('W'))
        if (m.find("retrying in 1m0s") != std::string::npos) return true;
      return false;
    };
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!backingOff() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(backingOff()) << log.Text();
    EXPECT_TRUE(e.Stop()) << "the back-off did not end";
  }
  // The wait for the server's first message, and the pause after a break.
  for (const char* plan : {"never", "bounce"}) {
    auto s = standin(plan);
    Periods p = fast();
    p.reconnectPause = 60s;
    Events e(url(*s), p);
    ASSERT_TRUE(s->WaitFor([](const auto& rs) { return !rs.empty(); }, kWait));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(e.Stop()) << plan;
  }
}

}  // namespace
}  // namespace zephrin::events
