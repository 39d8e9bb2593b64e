// The HTTP API through its router, in process: every route and method, the
// router's own answers, and the exact bytes of each reply over state built
// here.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/server.hpp"
#include "common/testing/http_client_testing.hpp"
#include "common/testing/request_testing.hpp"
#include "zephrin/api/reply.hpp"
#include "zephrin/api/routes.hpp"

namespace zephrin::api {
namespace {

using common::http::Fields;
using common::http::Handler;
using common::http::Request;
using common::http::ResponseRecorder;
using common::http::ResponseWriter;

struct Answer {
  int status = 0;
  Fields header;
  std::string body;
  std::string Header(const char* name) const {
    auto it = header.find(name);
    return it == header.end() ? "" : std::string(it->value());
  }
};

// A stand-in for a feed or capture handler: answers 200 with its name.
Handler Stub(std::string name) {
  return [name = std::move(name)](ResponseWriter& w, Request&) { WriteJSONData(w, 200, JSONdata{{}, name, 200}); };
}

// The state a router sees: sessions given by the test, the rest owned here.
struct Fixture {
  std::vector<SessionView> sessions;
  wireless::WirelessState wireless;
  wireless::FrequencyTable frequencies;
  mac::MACManager macs;
  pathloss::PacketLossModel model;
  FeedAndCaptureHandlers feedAndCaptures{Stub("rpcap"), Stub("pcap start"), Stub("pcap stop"), Stub("pcap state"),
                                         Stub("pcap download")};
  std::FILE* log = std::tmpfile();

  Fixture() { ::setenv("TZ", "UTC", 1), ::tzset(); }
  ~Fixture() { std::fclose(log); }

  Handler Router() {
    State s;
    s.Sessions = [this] { return sessions; };
    s.Wireless = &wireless;
    s.Frequencies = &frequencies;
    s.MACs = &macs;
    s.Model = &model;
    RouterOptions o;
    o.accessLog = log;
    o.color = common::http::Color::Never;
    return NewRouter(apiRoutes(std::make_shared<const Handlers>(std::move(s)), feedAndCaptures, std::move(o)));
  }

  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Request r = common::testing::MakeRequest(method, target, body);
    r.host = "zephrin.test";
    for (const auto& [k, v] : headers) r.headers.insert(k, v);
    ResponseRecorder rec(method == "HEAD");
    Router()(rec.w, r);
    EXPECT_FALSE(rec.w.Finish());
    return {rec.status, rec.header, rec.body};
  }
  Answer Get(const std::string& path) { return Do("GET", std::string(kPrefix) + path); }

  std::string AccessLog() {
    std::fflush(log);
    std::rewind(log);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) out.append(buf, n);
    return out;
  }
};

SessionView session(int64_t id, std::string node, std::string lab, double x, double y, bool active = true) {
  SessionView s;
  s.id = id;
  s.addr = "rpc-client-" + node + "-1700000000000000000";
  s.lastSeen = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(750);
  s.active = active;
  s.nodeID = std::move(node);
  s.labid = std::move(lab);
  s.x = x;
  s.y = y;
  return s;
}

types::WirelessInfoDump dump(std::vector<types::WirelessInterface> list, bool present = true) {
  types::WirelessInfoDump d;
  d.InterfacesPresent = present;
  d.Interfaces = std::move(list);
  return d;
}

types::WirelessInterface iface(std::string name, std::string channel) {
  types::WirelessInterface i;
  i.Name = std::move(name);
  i.MAC = "02:00:00:00:00:01";
  i.Type = "managed";
  i.SSID = "lab&net";
  i.Channel = std::move(channel);
  i.TxPower = "20.00 dBm";
  return i;
}

constexpr const char* kJSON = "application/json";
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kDefaultParams =
    R"({"default_signal_at_1m":0,"inches_to_meters":0.0254,"min_signal_threshold":-100,"path_loss_exponent":4})";

TEST(Routes, EveryRouteAndTheRoutersOwnAnswers) {
  Fixture f;
  f.macs.assignMACAddresses("n1", {"AA:00:01:00:00:00"});
  struct Case {
    std::string method, path;
    int status;
    std::string type;
    std::string body;
    std::string allow = {};
  };
  const auto stub = [](const char* name) { return fmt::format(R"({{"text":"{}","code":200}})" "\n", name); };
  const std::vector<Case> cases = {
      {"GET", "/clients", 200, kJSON, "[]\n"},
      {"GET", "/topology", 200, kJSON, std::string(R"({"links":null,"nodes":[],"signal_parameters":)") + kDefaultParams + "}\n"},
      {"GET", "/mac-addresses", 200, kJSON, R"({"n1":["AA:00:01:00:00:00"]})" "\n"},
      {"GET", "/mac-addresses/n1", 200, kJSON, R"({"count":1,"mac_addresses":["AA:00:01:00:00:00"],"node_id":"n1"})" "\n"},
      {"GET", "/mac-addresses/n2", 404, kJSON, R"({"text":"MAC addresses for node 'n2' not found","code":404})" "\n"},
      {"GET", "/path-loss-model", 200, kJSON, std::string(kDefaultParams) + "\n"},
      {"GET", "/interfaces/lab-c", 404, kJSON, R"({"text":"No wireless interfaces found for lab 'lab-c'.","code":404})" "\n"},
      {"GET", "/rpcap", 200, kJSON, stub("rpcap")},
      {"POST", "/pcap", 200, kJSON, stub("pcap start")},
      {"DELETE", "/pcap/k1", 200, kJSON, stub("pcap stop")},
      {"GET", "/pcap/k1", 200, kJSON, stub("pcap state")},
      {"GET", "/pcap/k1/download", 200, kJSON, stub("pcap download")},
      // The router's own answers.
      {"GET", "/nothing", 404, kPlain, "404 page not found\n"},
      {"GET", "/clients/", 404, kPlain, "404 page not found\n"},
      {"GET", "/interfaces/", 404, kPlain, "404 page not found\n"},
      {"GET", "/mac-addresses/", 404, kPlain, "404 page not found\n"},
      {"POST", "/path-loss-model", 405, "", "", "GET, PUT"},
      {"DELETE", "/clients", 405, "", "", "GET"},
      {"PUT", "/pcap", 405, "", "", "POST"},
      {"POST", "/pcap/k1", 405, "", "", "DELETE, GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Answer a = f.Do(c.method, std::string(kPrefix) + c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Type"), c.type);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("Allow"), c.allow);
  }
  // Outside the prefix: the same plain 404, and no access line.
  const std::string before = f.AccessLog();
  for (const char* path : {"/", "/api/v0", "/api/v0/wirelessx/clients", "/clients"}) {
    const Answer a = f.Do("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(f.AccessLog(), before);
}

TEST(Routes, AccessLineForEveryRequestUnderThePrefix) {
  Fixture f;
  f.Get("/clients");
  f.Do("POST", std::string(kPrefix) + "/path-loss-model");
  f.Get("/nothing?x=1");
  const std::string log = f.AccessLog();
  const std::regex line(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "(GET|POST) http://zephrin\.test(\S+) HTTP/1\.1" from 127\.0\.0\.1:1234 - (\d{3}) (\d+)B in \S+$)");
  std::vector<std::string> got;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    got.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
  }
  EXPECT_THAT(got, ::testing::ElementsAre("GET /api/v0/wireless/clients 200 3", "POST /api/v0/wireless/path-loss-model 405 0",
                                          "GET /api/v0/wireless/nothing?x=1 404 19"));
}

TEST(Routes, IndexPageFromTheWorkingDirectory) {
  Fixture f;
  const auto dir = std::filesystem::temp_directory_path() / ("zapi-index-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const char* path : {"", "/"}) {
    const Answer a = f.Do("GET", std::string(kPrefix) + path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  std::ofstream(dir / "index.html") << "<html>zephrin</html>";
  for (const char* path : {"", "/"}) {
    const Answer a = f.Do("GET", std::string(kPrefix) + path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(a.Header("Last-Modified"), "");
    EXPECT_EQ(a.body, "<html>zephrin</html>");
  }
  EXPECT_EQ(f.Do("POST", std::string(kPrefix) + "/").status, 405);
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

TEST(Routes, ProfilingIsAlwaysMounted) {
  Fixture f;
  Answer a = f.Get("/debug");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.Header("Location"), "/api/v0/wireless/debug/pprof/");
  a = f.Get("/debug/pprof");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.Header("Location"), "/api/v0/wireless/debug/pprof/");
  a = f.Get("/debug/pprof/");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.Header("Cache-Control"), "");
  a = f.Get("/debug/vars");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.rfind(R"({"cmdline":[)", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(R"("memstats":{)"), std::string::npos);
}

TEST(Queries, ClientsInTheirKeyOrder) {
  Fixture f;
  f.sessions = {session(1, "n1", "lab-a", 10, 20.5), session(7, "n<2>", "lab-b", 0, 0, false)};
  Answer a = f.Get("/clients");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), kJSON);
  EXPECT_EQ(a.body,
            R"([{"active":true,"addr":"rpc-client-n1-1700000000000000000","id":1,"labid":"lab-a","lastSeen":"2023-11-14T22:13:20Z","nodeid":"n1","x":10,"y":20.5},)"
            R"({"active":false,"addr":"rpc-client-n\u003c2\u003e-1700000000000000000","id":7,"labid":"lab-b","lastSeen":"2023-11-14T22:13:20Z","nodeid":"n\u003c2\u003e","x":0,"y":0}])"
            "\n");

  // The local zone's offset is written with the time.
  ::setenv("TZ", "XYZ-02:00", 1);
  ::tzset();
  a = f.Get("/clients");
  EXPECT_NE(a.body.find(R"("lastSeen":"2023-11-15T00:13:20+02:00")"), std::string::npos) << a.body;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(Queries, TopologyLinksEachPairThatCanHearOnce) {
  Fixture f;
  // 1000 grid units under the defaults: -56 dBm, a link; 20000: -108, none;
  // the third node of another lab is 1000 from the first and linked too.
  f.sessions = {session(1, "a", "lab-1", 0, 0), session(2, "b", "lab-1", 1000, 0), session(3, "c", "lab-1", 21000, 0),
                session(4, "d", "lab-2", 0, 1000, false)};
  const Answer a = f.Get("/topology");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"links":[)"
            R"({"from_nodeid":"a","from_labid":"lab-1","to_nodeid":"b","to_labid":"lab-1","distance":1000,"signal_strength":-56},)"
            R"({"from_nodeid":"a","from_labid":"lab-1","to_nodeid":"d","to_labid":"lab-2","distance":1000,"signal_strength":-56},)"
            R"({"from_nodeid":"b","from_labid":"lab-1","to_nodeid":"d","to_labid":"lab-2","distance":1414.213562373095,"signal_strength":-62}],)"
            R"("nodes":[{"id":1,"nodeid":"a","labid":"lab-1","x":0,"y":0,"active":true},)"
            R"({"id":2,"nodeid":"b","labid":"lab-1","x":1000,"y":0,"active":true},)"
            R"({"id":3,"nodeid":"c","labid":"lab-1","x":21000,"y":0,"active":true},)"
            R"({"id":4,"nodeid":"d","labid":"lab-2","x":0,"y":1000,"active":false}],)"
            R"("signal_parameters":)" +
                std::string(kDefaultParams) + "}\n");
}

TEST(Queries, TopologyThresholdIsCutTowardZero) {
  Fixture f;
  // At 20000 units the signal is -108 dBm: a threshold of -108.9 admits it
  // (cut to -108), one of -107.5 (cut to -107) does not.
  f.sessions = {session(1, "a", "l", 0, 0), session(2, "b", "l", 20000, 0)};
  for (auto [threshold, links] : std::vector<std::pair<double, bool>>{{-108.9, true}, {-108, true}, {-107.5, false}}) {
    pathloss::PacketLossModel::Params p;
    p.minSignalThreshold = threshold;
    f.model.Set(p);
    const Answer a = f.Get("/topology");
    EXPECT_EQ(a.body.find(R"("links":null)") == std::string::npos, links) << threshold << " " << a.body;
  }
}

TEST(Queries, InterfacesOfOneLab) {
  Fixture f;
  f.wireless.Store("node-a", "lab-a", dump({iface("wlan0", "6 (2437 MHz)")}));
  f.wireless.Store("node-b", "lab-b", dump({iface("wlan1", "36")}));
  f.wireless.Store("node-e", "lab-a", dump({}));
  f.wireless.Store("node-n", "lab-a", dump({}, /*present=*/false));
  Answer a = f.Get("/interfaces/lab-a");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), kJSON);
  EXPECT_EQ(a.body,
            R"j({"node-a":[{"name":"wlan0","mac":"02:00:00:00:00:01","type":"managed","ssid":"lab\u0026net","channel":"6 (2437 MHz)","tx_power":"20.00 dBm"}],)j"
            R"("node-e":[],"node-n":null})"
            "\n");
  a = f.Get("/interfaces/lab-b");
  EXPECT_EQ(a.body.rfind(R"({"node-b":[{"name":"wlan1")", 0), 0u) << a.body;
  // A lab without stored interfaces, its id escaped in the reply record.
  a = f.Get("/interfaces/lab&c");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Header("Content-Type"), kJSON);
  EXPECT_EQ(a.body, R"({"text":"No wireless interfaces found for lab 'lab\u0026c'.","code":404})" "\n");
}

TEST(Queries, FrequenciesByNodeAndKeyInByteOrder) {
  Fixture f;
  const auto now = wireless::StatsClock::now();
  const auto update = [&](const std::string& node, int32_t freq, int32_t signal) {
    netlink::SignalAndFreq sf;
    sf.found = true;
    sf.frequency = freq;
    sf.signal = -30;
    f.frequencies.updatePacketStats(node, "lab", sf, signal, now);
  };
  update("n2", 5180, -50);
  update("n1", 2412, -50);
  update("n1", 2412, -61);
  update("n1", 0, -50);
  const Answer a = f.Get("/frequencies");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), kJSON);
  const std::regex form(
      R"(\{"frequencies":\{"n1":\{"0":\{"packets_last_10s":1,"signal_stats":\{"avg_signal":-50,"last_signal":-50,"min_signal":-50,"max_signal":-50\}\},)"
      R"("2412":\{"packets_last_10s":2,"signal_stats":\{"avg_signal":-55.5,"last_signal":-61,"min_signal":-61,"max_signal":-50\}\}\},)"
      R"("n2":\{"5180":\{"packets_last_10s":1,"signal_stats":\{"avg_signal":-50,"last_signal":-50,"min_signal":-50,"max_signal":-50\}\}\}\},)"
      R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","window_seconds":10\}
)");
  EXPECT_TRUE(std::regex_match(a.body, form)) << a.body;

  wireless::FrequencyTable empty;
  Fixture g;
  const Answer b = g.Get("/frequencies");
  EXPECT_EQ(b.body.rfind(R"({"frequencies":{},"timestamp":")", 0), 0u) << b.body;
}

TEST(Settings, UpdateReplacesAllFourAndResetsTheScale) {
  Fixture f;
  pathloss::PacketLossModel::Params changed;
  changed.inchesToMeters = 0.5;
  f.model.Set(changed);
  Answer a = f.Do("PUT", std::string(kPrefix) + "/path-loss-model",
                  R"({"default_signal_at_1m":-30,"path_loss_exponent":3,"min_signal_threshold":-90})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), kJSON);
  EXPECT_EQ(a.body, R"({"text":"updated","code":200})" "\n");
  a = f.Get("/path-loss-model");
  EXPECT_EQ(a.body, R"({"default_signal_at_1m":-30,"inches_to_meters":0.0254,"min_signal_threshold":-90,"path_loss_exponent":3})" "\n");

  // All four, other keys ignored, and only the first JSON value read.
  a = f.Do("PUT", std::string(kPrefix) + "/path-loss-model",
           R"({"default_signal_at_1m":-10.5,"path_loss_exponent":2.25,"min_signal_threshold":-95,"inches_to_meters":1,"other":7} trailing)");
  EXPECT_EQ(a.status, 200) << a.body;
  const auto p = f.model.Get();
  EXPECT_EQ(p.signalAt1M, -10.5);
  EXPECT_EQ(p.pathLossExponent, 2.25);
  EXPECT_EQ(p.minSignalThreshold, -95);
  EXPECT_EQ(p.inchesToMeters, 1);
}

TEST(Settings, RefusedUpdatesChangeNothing) {
  Fixture f;
  pathloss::PacketLossModel::Params before;
  before.signalAt1M = -20;
  before.pathLossExponent = 3.5;
  before.minSignalThreshold = -80;
  before.inchesToMeters = 0.1;
  f.model.Set(before);
  const std::string invalid = R"({"text":"Invalid JSON format","code":400})" "\n";
  const std::string missing =
      R"({"text":"Missing required parameters: default_signal_at_1m, path_loss_exponent, min_signal_threshold","code":400})" "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", invalid},
      {"   ", invalid},
      {"{", invalid},
      {"nope", invalid},
      {"[1,2]", invalid},
      {"42", invalid},
      {R"("text")", invalid},
      {R"({"default_signal_at_1m":"x","path_loss_exponent":3,"min_signal_threshold":-90})", invalid},
      {R"({"default_signal_at_1m":null,"path_loss_exponent":3,"min_signal_threshold":-90})", invalid},
      {R"({"default_signal_at_1m":-30,"path_loss_exponent":3,"min_signal_threshold":-90,"x":true})", invalid},
      {R"({"default_signal_at_1m":-30,"path_loss_exponent":3,"min_signal_threshold":-90,"x":{}})", invalid},
      {R"({"default_signal_at_1m":1e999,"path_loss_exponent":3,"min_signal_threshold":-90})", invalid},
      {"null", missing},
      {"{}", missing},
      {R"({"default_signal_at_1m":-30,"path_loss_exponent":3})", missing},
      {R"({"Default_Signal_At_1m":-30,"path_loss_exponent":3,"min_signal_threshold":-90})", missing},
      {R"({"default_signal_at_1m":-30,"path_loss_exponent":7,"min_signal_threshold":-90})",
       R"({"text":"path loss exponent must be between 1 and 6","code":400})" "\n"},
      {R"({"default_signal_at_1m":5,"path_loss_exponent":3,"min_signal_threshold":-90})",
       R"({"text":"signal strength at 1m must be between -100 and 0 dBm","code":400})" "\n"},
      {R"({"default_signal_at_1m":-30,"path_loss_exponent":3,"min_signal_threshold":-90,"inches_to_meters":0})",
       R"({"text":"grid distance scale must be between 0 and 10 meters per grid unit","code":400})" "\n"},
  };
  for (const auto& [body, want] : cases) {
    const Answer a = f.Do("PUT", std::string(kPrefix) + "/path-loss-model", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.Header("Content-Type"), kJSON) << body;
    EXPECT_EQ(a.body, want) << body;
    EXPECT_EQ(f.model.Get(), before) << body;
  }
}

TEST(Replies, WrappedAndBareFormsAndThePlain500OfANaN) {
  // The reply record: "data" only when given, keys in field order.
  ResponseRecorder rec;
  WriteJSONData(rec.w, 418, JSONdata{{}, "a<b>&c", 418});
  ASSERT_FALSE(rec.w.Finish());
  EXPECT_EQ(rec.status, 418);
  EXPECT_EQ(rec.body, R"({"text":"a\u003cb\u003e\u0026c","code":418})" "\n");
  ResponseRecorder rec2;
  WriteJSONData(rec2.w, 200, JSONdata{[](common::json::Writer& w) { w.Double(0.1); }, "t", 200});
  ASSERT_FALSE(rec2.w.Finish());
  EXPECT_EQ(rec2.body, R"({"data":0.1,"text":"t","code":200})" "\n");

  // Nothing of a value that cannot be encoded goes out.
  ResponseRecorder rec3;
  WriteJSONData(rec3.w, 200, [](common::json::Writer& w) {
    w.BeginObject();
    w.Member("x", std::nan(""));
    w.EndObject();
  });
  ASSERT_FALSE(rec3.w.Finish());
  EXPECT_EQ(rec3.status, 500);
  EXPECT_EQ(rec3.header[boost::beast::http::field::content_type], kPlain);
  EXPECT_EQ(rec3.body, "json: unsupported value: NaN\n");

  // The handlers that encode straight into the response.
  Fixture f;
  f.sessions = {session(1, "a", "l", std::nan(""), 0), session(2, "b", "l", 0, 0)};
  pathloss::PacketLossModel::Params p;
  p.inchesToMeters = std::numeric_limits<double>::infinity();
  f.model.Set(p);
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/clients", "Failed to encode clients as JSON\n"},
           {"/topology", "Failed to encode topology as JSON\n"},
           {"/path-loss-model", "Failed to encode path loss model configuration as JSON\n"}}) {
    const Answer a = f.Get(path);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.Header("Content-Type"), kPlain) << path;
    EXPECT_EQ(a.body, body) << path;
  }
}

TEST(Recovery, AFaultingHandlerAnswers500EmptyAndTheAccessLineShowsIt) {
  Fixture f;
  f.feedAndCaptures.handleRPcapWebSocket = [](ResponseWriter&, Request&) { throw std::runtime_error("feed broke"); };
  const Answer a = f.Get("/rpcap");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_NE(f.AccessLog().find("\"GET http://zephrin.test/api/v0/wireless/rpcap HTTP/1.1\" from 127.0.0.1:1234 - 500 0B in "),
            std::string::npos)
      << f.AccessLog();
}

TEST(Recovery, NothingIsWrittenOnAnUpgradedConnection) {
  Fixture f;
  // A WebSocket handler that took the connection over and then faulted.
  f.feedAndCaptures.handleRPcapWebSocket = [](ResponseWriter& w, Request&) {
    auto taken = w.Hijack();
    if (!taken) return;
    auto conn = std::make_shared<common::http::Hijacked>(std::move(*taken));
    throw std::runtime_error("feed broke after the upgrade");
  };
  common::http::Server srv(f.Router());
  ASSERT_FALSE(srv.Listen("[::1]:0"));
  std::thread serve([&] { (void)srv.Serve(); });
  const auto got = common::testing::Http(srv.Port(), "GET", std::string(kPrefix) + "/rpcap", "",
                                         {"Connection: Upgrade", "Upgrade: websocket"});
  EXPECT_EQ(got.raw, "");
  // An ordinary request on the same server still gets its answer.
  EXPECT_EQ(common::testing::Http(srv.Port(), "GET", std::string(kPrefix) + "/clients").body, "[]\n");
  (void)srv.Shutdown(std::chrono::seconds(5));
  serve.join();
}

}  // namespace
}  // namespace zephrin::api
