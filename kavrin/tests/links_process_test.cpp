// Node links over the REST API of a running kavrin, with real busybox nodes
// of the engine. The test process (and with it kavrin, its child) runs in a
// network namespace of its own, which plays the service's side: the host
// ends appear there, the node ends in the containers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

#include "common/testing/http_client_testing.hpp"
#include "common/testing/read_testing.hpp"
#include "kavrin/links/links_testing.hpp"
#include "kavrin/testing/event_reader_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using links::testing::IpJson;
using links::testing::LinkView;
using links::testing::Sh;
using links::testing::TestDhcpServer;
using links::testing::Udhcpd;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string gNetnsFailure;

class KavrinLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetnsFailure.empty()) GTEST_SKIP() << "needs root for a private network namespace: " << gNetnsFailure;
    EnsureTestImage();
  }
};

// The body of node `n` with the given top-level keys added.
std::string bodyWith(const TestNode& n, const std::string& keys) {
  std::string b = n.Body();
  b.pop_back();  // the record's closing brace
  return b + "," + keys + "}";
}

std::string deviceJson(const std::string& name, const std::string& target, const std::string& mac,
                       const std::string& prefixes, bool enabled, bool dhcp = false) {
  return R"({"device_name":")" + name + R"(","target_name":")" + target + R"(","mac_address":")" + mac +
         R"(","ip_prefixes":[)" + prefixes + R"(],"enabled":)" + (enabled ? "true" : "false") +
         R"(,"enable_dhcp":)" + (dhcp ? "true" : "false") + "}";
}

// Creates node `n` with one DHCP device a MAC address of `macs`: eth1 on
// the host end vh0, eth2 on vh1, ...; gives the answer's status.
int createWithDhcp(KavrinProcess& k, const TestNode& n, const std::vector<std::string>& macs) {
  std::string devices;
  for (size_t i = 0; i < macs.size(); ++i) {
    if (i > 0) devices += ",";
    devices += deviceJson("eth" + std::to_string(i + 1), "vh" + std::to_string(i), macs[i], "", true, true);
  }
  return k.Do("POST", "/api/v0/containers", bodyWith(n, R"("devices":[)" + devices + "]")).status;
}

pid_t containerPid(const TestNode& n) { return static_cast<pid_t>(std::stol("0" + Inspect(n.id, "{{.State.Pid}}"))); }

// The JSON log records of kavrin's standard error whose "msg" is `msg`.
std::vector<boost::json::object> records(const KavrinProcess& k, const std::string& msg) {
  std::vector<boost::json::object> out;
  std::istringstream in(k.Stderr());
  for (std::string line; std::getline(in, line);) {
    auto v = common::json::Parse(line);
    if (!v || !v->is_object()) continue;
    auto* m = v->as_object().if_contains("msg");
    if (m && m->is_string() && m->as_string() == msg) out.push_back(v->as_object());
  }
  return out;
}

// An attribute of a record, inside its groups; "" when absent.
std::string attr(const boost::json::object& o, const std::string& key) {
  for (const auto& [k, v] : o) {
    if (k == key) return v.is_string() ? std::string(v.as_string().c_str()) : boost::json::serialize(v);
    if (v.is_object()) {
      auto inner = attr(v.as_object(), key);
      if (!inner.empty()) return inner;
    }
  }
  return "";
}

// The "enabled" flags of the devices in the node's "docker.json".
std::vector<bool> enabledInFile(const KavrinProcess& k, const TestNode& n) {
  auto v = Json(ReadFile(k.base() + "/" + n.lab + "/" + n.id + "/docker.json"));
  std::vector<bool> out;
  if (!v.is_object()) return out;
  auto* devices = v.as_object().if_contains("devices");
  if (!devices) return out;
  for (const auto& d : devices->as_array()) out.push_back(d.as_object().at("enabled").as_bool());
  return out;
}

std::string stateBody(const std::string& s) { return R"({"InterfaceStateJSONResponse":")" + s + "\"}\n"; }

TEST_F(KavrinLinks, LinksStatesAndSwitchesOfARunningNode) {
  KavrinProcess k({"-level", "debug", "-json"});
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  const std::string devices =
      deviceJson("Gi0", "vh0", "02:42:00:00:00:01", R"("192.0.2.10/24")", true) + "," +
      deviceJson("eth2", "vh1", "02:42:00:00:00:02", R"("198.51.100.10/24")", false);
  auto created = k.Do("POST", "/api/v0/containers",
                      bodyWith(n, R"("device_name_map":{"Gi0":"eth1"},"devices":[)" + devices +
                                      R"(],"static_routes":[{"prefix":"203.0.113.0/24","gateway":"192.0.2.254"},)"
                                      R"({"prefix":"10.0.0.0/8","gateway":"10.255.255.1"}])"));
  ASSERT_EQ(created.status, 200) << created.body << k.Stderr();
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();

  // What the node holds.
  const pid_t pid = containerPid(n);
  ASSERT_GT(pid, 0);
  auto eth1 = links::testing::ViewLink("eth1", pid);
  ASSERT_TRUE(eth1.exists) << k.Stderr();
  EXPECT_EQ(eth1.kind, "veth");
  EXPECT_EQ(eth1.mac, "02:42:00:00:00:01");
  EXPECT_THAT(eth1.addresses, ElementsAre("192.0.2.10/24"));
  EXPECT_TRUE(eth1.hasFlag("UP"));
  EXPECT_THAT(links::testing::Routes(pid, "eth1"), Contains("203.0.113.0/24 via 192.0.2.254"));
  EXPECT_EQ(links::testing::Feature(pid, "eth1", "tx-checksum-ip-generic"), "off");
  EXPECT_EQ(links::testing::Feature(pid, "eth1", "tx-checksum-sctp"), "off");
  auto eth2 = links::testing::ViewLink("eth2", pid);
  EXPECT_THAT(eth2.addresses, ElementsAre("198.51.100.10/24"));
  EXPECT_FALSE(eth2.hasFlag("UP")) << "a disabled device stays down";
  EXPECT_THAT(links::testing::Routes(pid, "eth2"), Not(Contains(HasSubstr("via"))));
  EXPECT_EQ(Docker({"exec", n.id, "ip", "link", "show", "eth1"}).code, 0) << "the container sees it";
  auto vh0 = links::testing::ViewLink("vh0");
  EXPECT_EQ(vh0.kind, "veth");
  EXPECT_TRUE(vh0.hasFlag("UP"));
  EXPECT_FALSE(links::testing::ViewLink("vh1").hasFlag("UP"));
  ASSERT_EQ(records(k, "static route skipped").size(), 1u);
  EXPECT_EQ(attr(records(k, "static route skipped")[0], "gw"), "10.255.255.1");
  EXPECT_EQ(records(k, "mapped device").size(), 1u);
  EXPECT_TRUE(records(k, "start create network device").empty()) << k.Stderr();

  // States, read from the host ends and kept in "docker.json".
  ASSERT_TRUE(Eventually([&] { return k.Get(n.Path("/interfaces/state")).body == "[\"up\",\"down\"]\n"; }))
      << k.Get(n.Path("/interfaces/state")).body;
  EXPECT_EQ(enabledInFile(k, n), (std::vector<bool>{true, false}));
  EXPECT_EQ(k.Get(n.Path("/interfaces/state/0")).body, stateBody("up"));
  EXPECT_EQ(k.Get(n.Path("/interfaces/state/1")).body, stateBody("down"));

  // Switching: only the host end moves, the file follows.
  auto down = k.Do("PUT", n.Path("/interfaces/state/0/down"));
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, stateBody("down"));
  EXPECT_FALSE(links::testing::ViewLink("vh0").hasFlag("UP"));
  EXPECT_TRUE(links::testing::ViewLink("eth1", pid).hasFlag("UP"));
  EXPECT_EQ(enabledInFile(k, n), (std::vector<bool>{false, false}));
  ASSERT_TRUE(Eventually([&] { return k.Get(n.Path("/interfaces/state")).body == "[\"down\",\"down\"]\n"; }));
  auto up = k.Do("PUT", n.Path("/interfaces/state/1/up"));
  EXPECT_EQ(up.body, stateBody("up"));
  EXPECT_TRUE(links::testing::ViewLink("vh1").hasFlag("UP"));
  EXPECT_EQ(enabledInFile(k, n), (std::vector<bool>{false, true}));
  // Its node end is still down, so the pair is not up; the reading says so.
  EXPECT_EQ(k.Get(n.Path("/interfaces/state")).body, "[\"down\",\"down\"]\n");
  EXPECT_EQ(enabledInFile(k, n), (std::vector<bool>{false, false}));

  // A host end changed outside the service.
  ASSERT_EQ(Sh({"ip", "link", "set", "vh0", "up"}).code, 0);
  ASSERT_TRUE(Eventually([&] { return k.Get(n.Path("/interfaces/state")).body == "[\"up\",\"down\"]\n"; }));
  EXPECT_EQ(enabledInFile(k, n), (std::vector<bool>{true, false}));

  // Slots outside the devices, refused before anything is touched.
  for (std::string path : {"/interfaces/state/2", "/interfaces/state/2/up", "/interfaces/state/64/down"}) {
    auto r = k.Do(path.ends_with("up") || path.ends_with("down") ? "PUT" : "GET", n.Path(path));
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_THAT(r.body, HasSubstr(R"({"code":20,"message":"no device in slot )")) << path;
  }
  EXPECT_EQ(enabledInFile(k, n), (std::vector<bool>{true, false}));

  // A host end gone from the service's namespace.
  ASSERT_EQ(Sh({"ip", "link", "del", "vh1"}).code, 0);
  auto missing = k.Get(n.Path("/interfaces/state"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"code\":20,\"message\":\"link vh1: no such device\"}\n");
  EXPECT_EQ(k.Do("PUT", n.Path("/interfaces/state/1/up")).status, 400);
  EXPECT_EQ(k.Get(n.Path("/interfaces/state/0")).body, stateBody("up"));
  EXPECT_EQ(enabledInFile(k, n), (std::vector<bool>{true, false}));

  // A stopped node: "down" without looking, switches refused, pairs gone.
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  EXPECT_EQ(k.Get(n.Path("/interfaces/state")).body, "[\"down\",\"down\"]\n");
  EXPECT_EQ(enabledInFile(k, n), (std::vector<bool>{true, false})) << "flags stay as they were";
  auto stopped = k.Do("PUT", n.Path("/interfaces/state/0/up"));
  EXPECT_EQ(stopped.status, 400);
  EXPECT_EQ(stopped.body, "{\"code\":20,\"message\":\"container not running\"}\n");
  EXPECT_TRUE(Eventually([] { return !links::testing::ViewLink("vh0").exists; }, 60s)) << "the pair ends with the node";

  // A restart builds the links again.
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  const pid_t again = containerPid(n);
  EXPECT_THAT(links::testing::ViewLink("eth1", again).addresses, ElementsAre("192.0.2.10/24"));
  EXPECT_TRUE(Eventually([&] { return k.Get(n.Path("/interfaces/state")).body == "[\"up\",\"down\"]\n"; }));
  EXPECT_TRUE(records(k, "start create network device").empty()) << k.Stderr();
}

// A host end is found by its name: two devices of one name would have a
// start delete the other's pair and switch the wrong link later. Such a
// node is refused at its creation, whether the name repeats in its own
// devices or is another node's, and the running node keeps its link.
TEST_F(KavrinLinks, AHostEndNameIsOneDevicesOnly) {
  KavrinProcess k;
  Cleanup cleanup;
  TestNode a, twice, b;
  for (const auto* n : {&a, &twice, &b}) cleanup.Add(*n);
  const std::string devA = deviceJson("eth1", "vh0", "02:42:00:00:02:01", R"("192.0.2.1/24")", true);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", bodyWith(a, R"("devices":[)" + devA + "]")).status, 200);
  auto started = k.Do("PUT", a.Path("/start"));
  ASSERT_EQ(started.status, 200) << started.body << k.Stderr();
  const pid_t pid = containerPid(a);
  ASSERT_TRUE(links::testing::ViewLink("eth1", pid).exists);

  const std::string own = deviceJson("eth1", "vh1", "02:42:00:00:02:02", "", true) + "," +
                          deviceJson("eth2", "vh1", "02:42:00:00:02:03", "", true);
  auto r = k.Do("POST", "/api/v0/containers", bodyWith(twice, R"("devices":[)" + own + "]"));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("devices[1].target_name vh1 is given twice"));
  const std::string others = deviceJson("eth1", "vh0", "02:42:00:00:02:04", "", true);
  r = k.Do("POST", "/api/v0/containers", bodyWith(b, R"("devices":[)" + others + "]"));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("target name vh0 already used by node " + a.id));
  for (const auto* n : {&twice, &b}) EXPECT_EQ(k.Get(n->Path()).status, 404) << "nothing of it is registered";
  EXPECT_NE(Docker({"inspect", b.id}).code, 0) << "nor made";

  EXPECT_TRUE(links::testing::ViewLink("eth1", pid).exists) << "the running node keeps its link";
  EXPECT_THAT(links::testing::ViewLink("eth1", pid).addresses, ElementsAre("192.0.2.1/24"));
}

TEST_F(KavrinLinks, FailingDevicesBesideAGoodOne) {
  KavrinProcess k({"-level", "debug", "-json"});
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  ASSERT_EQ(Sh({"ip", "link", "add", "br-lab", "type", "bridge"}).code, 0);
  const std::string devices = deviceJson("eth1", "vh/1", "02:42:00:00:01:01", "", true) + "," +
                              deviceJson("eth2", "br-lab", "02:42:00:00:01:02", "", true) + "," +
                              deviceJson("eth3", "vh3", "02:42:00:00:01:03", R"("192.0.2.10/24")", true) + "," +
                              deviceJson("eth4", "vh4", "01:00:5e:00:00:01", "", true) + "," +
                              deviceJson("eth5", "vh5", "02:42:00:00:01:05", R"("192.0.2.50/24","192.0.2.50/24")", true) +
                              "," + deviceJson("eth6", "pv%d", "02:42:00:00:01:06", "", true) + "," +
                              deviceJson("e%d", "vh7", "02:42:00:00:01:07", "", true);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", bodyWith(n, R"("devices":[)" + devices + "]")).status, 200);
  auto started = k.Do("PUT", n.Path("/start"));
  ASSERT_EQ(started.status, 200) << started.body << k.Stderr();
  EXPECT_THAT(k.Get(n.Path()).body, HasSubstr("\"running\":true"));

  const pid_t pid = containerPid(n);
  EXPECT_THAT(links::testing::ViewLink("eth3", pid).addresses, ElementsAre("192.0.2.10/24"));
  for (const char* gone : {"eth1", "eth2", "eth4", "eth5", "eth6", "e0", "e%d"}) {
    EXPECT_FALSE(links::testing::ViewLink(gone, pid).exists) << gone;
  }
  // A "%" name would have been the kernel's template: no "pv0" behind.
  for (const char* gone : {"vh4", "vh5", "pv0", "pv%d", "vh7"}) {
    EXPECT_FALSE(links::testing::ViewLink(gone).exists) << gone;
  }
  EXPECT_EQ(links::testing::ViewLink("br-lab").kind, "bridge") << "another kind of link is left alone";

  auto failures = records(k, "start create network device");
  ASSERT_EQ(failures.size(), 6u) << k.Stderr();
  EXPECT_EQ(attr(failures[0], "device"), "eth1");
  EXPECT_EQ(attr(failures[0], "err"), R"(invalid interface name "vh/1": holds "/" or ":")");
  EXPECT_EQ(attr(failures[1], "err"), "veth br-lab peer eth2: file exists");
  EXPECT_THAT(attr(failures[2], "err"), HasSubstr("veth vh4 peer eth4: cannot assign requested address"));
  EXPECT_THAT(attr(failures[3], "err"), HasSubstr("add address 192.0.2.50/24: file exists"));
  EXPECT_EQ(attr(failures[4], "err"), R"(invalid interface name "pv%d": holds "%" (a name template))");
  EXPECT_EQ(attr(failures[5], "err"), R"(invalid interface name "e%d": holds "%" (a name template))");
  EXPECT_EQ(records(k, "cleanup due to").size(), 1u);

  // The state operations refuse what the start refused.
  auto bad = k.Get(n.Path("/interfaces/state/0"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":20,\"message\":\"invalid interface name \\\"vh/1\\\": holds \\\"/\\\" or \\\":\\\"\"}\n");
  auto bridge = k.Do("PUT", n.Path("/interfaces/state/1/up"));
  EXPECT_EQ(bridge.body, "{\"code\":20,\"message\":\"link br-lab is not a veth link\"}\n");
  EXPECT_FALSE(links::testing::ViewLink("br-lab").hasFlag("UP"));
  EXPECT_TRUE(Eventually([&] { return k.Get(n.Path("/interfaces/state/2")).body == stateBody("up"); }));
}

// The node's "resolv.conf" as the host and the container see it.
struct Resolver {
  std::string host, container;
};
Resolver resolver(const KavrinProcess& k, const TestNode& n) {
  return {ReadFile(k.base() + "/" + n.lab + "/" + n.id + "/resolv.conf"),
          Docker({"exec", n.id, "cat", "/etc/resolv.conf"}).out + "\n"};
}

bool logged(const KavrinProcess& k, const std::string& msg, size_t count = 1) { return records(k, msg).size() >= count; }

TEST_F(KavrinLinks, DhcpFromUdhcpdAtEachStart) {
  KavrinProcess k({"-level", "debug", "-json"});
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  ASSERT_EQ(createWithDhcp(k, n, {"02:42:00:00:02:01"}), 200);
  const std::string expected =
      "# written by kavrin\n\nnameserver 192.0.2.53\nnameserver 198.51.100.53\nsearch example.test lab.example.test\n";
  const std::vector<std::string> options = {"subnet 255.255.255.0", "router 192.0.2.1",
                                            "dns 192.0.2.53 198.51.100.53", "search example.test lab.example.test"};
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
    // The host end exists from the start on; the server comes a moment
    // later, and the client's next attempt finds it.
    ASSERT_EQ(Sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "vh0"}).code, 0);
    Udhcpd server("vh0", options);
    ASSERT_TRUE(Eventually([&] { return logged(k, "dhcp done", round); }, 60s)) << k.Stderr() << server.Log();
    ASSERT_TRUE(logged(k, "resolv.conf written", round)) << k.Stderr() << server.Log();
    const pid_t pid = containerPid(n);
    auto eth1 = links::testing::ViewLink("eth1", pid);
    ASSERT_EQ(eth1.addresses.size(), 1u);
    EXPECT_THAT(eth1.addresses[0], HasSubstr("192.0.2.1"));
    EXPECT_THAT(links::testing::Routes(pid, "eth1"), Contains("default via 192.0.2.1"));
    auto r = resolver(k, n);
    EXPECT_EQ(r.host, expected) << "round " << round << ": one block, the last start's";
    EXPECT_EQ(r.container, expected) << "still the container's file";
    ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
    ASSERT_TRUE(Eventually([] { return !links::testing::ViewLink("vh0").exists; }, 60s));
  }
  EXPECT_EQ(records(k, "dhcp exchange").size(), 0u);
  EXPECT_EQ(records(k, "dhcp network config").size(), 0u);
}

// Two DHCP devices of one node, each with a lease that has a router from a
// udhcpd of its own: the node has one default route, both devices are
// bound, and both name-server blocks reach "resolv.conf".
TEST_F(KavrinLinks, TwoDhcpDevicesWithRoutersBothWriteTheirBlocks) {
  KavrinProcess k({"-level", "debug", "-json"});
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  ASSERT_EQ(createWithDhcp(k, n, {"02:42:00:00:05:01", "02:42:00:00:05:02"}), 200);
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  ASSERT_EQ(Sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "vh0"}).code, 0);
  ASSERT_EQ(Sh({"ip", "addr", "add", "198.51.100.1/24", "dev", "vh1"}).code, 0);
  Udhcpd first("vh0", {"subnet 255.255.255.0", "router 192.0.2.1", "dns 192.0.2.53"});
  Udhcpd second("vh1", {"subnet 255.255.255.0", "router 198.51.100.1", "dns 198.51.100.53"}, "198.51.100.");
  ASSERT_TRUE(Eventually([&] { return logged(k, "dhcp done", 2); }, 60s)) << k.Stderr();

  const pid_t pid = containerPid(n);
  EXPECT_THAT(links::testing::ViewLink("eth1", pid).addresses, ElementsAre(HasSubstr("192.0.2.1")))
      << k.Stderr() << first.Log();
  EXPECT_THAT(links::testing::ViewLink("eth2", pid).addresses, ElementsAre(HasSubstr("198.51.100.1")))
      << k.Stderr() << second.Log();
  size_t defaults = 0;
  for (const char* dev : {"eth1", "eth2"}) {
    for (const auto& r : links::testing::Routes(pid, dev)) defaults += r.rfind("default", 0) == 0;
  }
  EXPECT_EQ(defaults, 1u);
  EXPECT_EQ(records(k, "resolv.conf written").size(), 2u) << k.Stderr();
  auto refusedRoute = records(k, "dhcp default route");
  ASSERT_EQ(refusedRoute.size(), 1u) << k.Stderr();
  EXPECT_EQ(attr(refusedRoute[0], "level"), "WARN");
  EXPECT_THAT(attr(refusedRoute[0], "device"), ::testing::AnyOf("eth1", "eth2"));
  EXPECT_THAT(attr(refusedRoute[0], "err"), HasSubstr("file exists"));
  EXPECT_EQ(records(k, "dhcp network config").size(), 0u) << k.Stderr();
  // The two blocks, in whichever order the leases came.
  const std::string a = "# written by kavrin\n\nnameserver 192.0.2.53\n";
  const std::string b = "# written by kavrin\n\nnameserver 198.51.100.53\n";
  auto r = resolver(k, n);
  EXPECT_TRUE(r.host == a + b || r.host == b + a) << r.host;
  EXPECT_EQ(r.container, r.host);
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
}

TEST_F(KavrinLinks, DhcpTakesTheAckAndALeaseWithoutRouterLeavesTheResolver) {
  KavrinProcess k({"-level", "debug", "-json"});
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  ASSERT_EQ(createWithDhcp(k, n, {"02:42:00:00:03:01", "02:42:00:00:03:02"}), 200);
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  ASSERT_EQ(Sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "vh0"}).code, 0);
  ASSERT_EQ(Sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "vh1"}).code, 0);
  using Lease = TestDhcpServer::Lease;
  TestDhcpServer own("vh0",
                     Lease{{192, 0, 2, 10}, {{1, {255, 255, 255, 0}}, {3, {192, 0, 2, 1}}, {6, {192, 0, 2, 53}}}},
                     Lease{{192, 0, 2, 20},
                           {{1, {255, 255, 255, 128}},
                            {3, {192, 0, 2, 2}},
                            {6, {192, 0, 2, 54}},
                            {119, dhcp::EncodeDomainSearch({"ack.test"})}}});
  Lease plain{{198, 51, 100, 7}, {{1, {255, 255, 255, 0}}, {6, {198, 51, 100, 53}}}};
  TestDhcpServer noRouter("vh1", plain, plain);
  ASSERT_TRUE(Eventually([&] { return logged(k, "dhcp done", 2); }, 60s)) << k.Stderr();

  const pid_t pid = containerPid(n);
  EXPECT_THAT(links::testing::ViewLink("eth1", pid).addresses, ElementsAre("192.0.2.20/25"));
  EXPECT_THAT(links::testing::Routes(pid, "eth1"), Contains("default via 192.0.2.2"));
  EXPECT_THAT(links::testing::ViewLink("eth2", pid).addresses, ElementsAre("198.51.100.7/24"));
  EXPECT_THAT(links::testing::Routes(pid, "eth2"), Not(Contains(HasSubstr("default"))));
  auto r = resolver(k, n);
  EXPECT_EQ(r.host, "# written by kavrin\n\nnameserver 192.0.2.54\nsearch ack.test\n");
  EXPECT_EQ(r.container, r.host);
  EXPECT_GE(own.Count(dhcp::MessageType::Discover), 1u);
  ASSERT_EQ(own.Count(dhcp::MessageType::Request), 1u);
  auto request = own.Requests().back();
  EXPECT_EQ(dhcp::DecodeAddress(request.Option(dhcp::kOptionRequestedAddress)), (dhcp::Ip4{192, 0, 2, 10}));
  auto success = records(k, "dhcp success");
  ASSERT_EQ(success.size(), 2u);
  EXPECT_EQ(records(k, "dhcp gw").size(), 1u);
}

TEST_F(KavrinLinks, DhcpWithoutServerTriesTwentyTimes) {
  KavrinProcess k({"-level", "debug", "-json"});
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  ASSERT_EQ(createWithDhcp(k, n, {"02:42:00:00:04:01"}), 200);
  auto started = k.Do("PUT", n.Path("/start"));
  ASSERT_EQ(started.status, 200) << "the start does not wait for DHCP";
  EXPECT_TRUE(records(k, "dhcp done").empty());
  // Each attempt waits 3 s for an offer: a minute in all.
  ASSERT_TRUE(Eventually([&] { return logged(k, "dhcp done"); }, 120s)) << k.Stderr();
  auto attempts = records(k, "dhcp attempt");
  ASSERT_EQ(attempts.size(), 20u);
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attr(attempts[i], "now"), std::to_string(i + 1));
    EXPECT_EQ(attr(attempts[i], "max"), "20");
  }
  for (const char* error : {"dhcp exchange", "dhcp configuration failure", "dhcp network config"}) {
    EXPECT_TRUE(records(k, error).empty()) << error;
  }
  EXPECT_EQ(resolver(k, n).host, "");
}

TEST_F(KavrinLinks, DhcpEndsWhenTheNodeStops) {
  KavrinProcess k({"-level", "debug", "-json"});
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  ASSERT_EQ(createWithDhcp(k, n, {"02:42:00:00:05:01"}), 200);
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200);
  ASSERT_TRUE(Eventually([&] { return logged(k, "dhcp attempt", 2); }, 30s)) << k.Stderr();
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  ASSERT_TRUE(Eventually([&] { return logged(k, "dhcp done"); }, 30s)) << k.Stderr();
  EXPECT_EQ(records(k, "dhcp aborted, container not running").size(), 1u) << k.Stderr();
  EXPECT_LT(records(k, "dhcp attempt").size(), 20u);

  auto selecting = [&] {
    size_t count = 0;
    for (const auto& r : records(k, "dhcp state")) count += attr(r, "to") == "selecting";
    return count;
  };
  // A stop and a start at once: the client of the run that ended stops at
  // its next check, though the container runs again, and the new run's
  // client goes on alone.
  size_t before = selecting();
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200);
  ASSERT_TRUE(Eventually([&] { return selecting() > before; })) << "an exchange waits for its offer";
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  before = selecting();
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200);
  EXPECT_TRUE(Eventually([&] { return logged(k, "dhcp done", 2); }, 15s)) << k.Stderr();
  EXPECT_EQ(records(k, "dhcp aborted, container not running").size(), 2u) << k.Stderr();

  // A service that stops ends its clients too, within its shutdown limit,
  // also in the middle of an exchange.
  ASSERT_TRUE(Eventually([&] { return selecting() > before; })) << "an exchange waits for its offer";
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_THAT(k.Stderr(), HasSubstr("WaitGroup completed normally"));
  EXPECT_EQ(records(k, "dhcp ctx done").size(), 1u) << k.Stderr();
  EXPECT_EQ(records(k, "dhcp done").size(), 3u);
}

// ---- threads running out

// One request on a keep-alive connection that is open already (its thread
// runs), and its answer.
HttpAnswer requestOn(int fd, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  const auto until = common::testing::DeadlineIn(30s);
  for (;;) {
    auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto answer = common::testing::ParseHttpAnswer(raw);
      auto cl = answer.headers.find("content-length");
      size_t want = cl == answer.headers.end() ? 0 : std::stoul(cl->second);
      if (raw.size() >= end + 4 + want) return common::testing::ParseHttpAnswer(raw.substr(0, end + 4 + want));
    }
    if (common::testing::ReadSome(fd, raw, until) <= 0) return {};
  }
}

long vmSize(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// The program can start no thread (an address-space limit, and idle HTTP
// connections holding what there was): a node that must wait for its image
// gets its loader's "image_load_done" with the error and the loader goes,
// a container started from outside comes up without lines or links and
// leaves no veth pair behind, and the program never ends. Once threads are
// to be had again, everything works.
TEST_F(KavrinLinks, ThreadsRunningOutCostOnlyTheWorkThatNeededOne) {
  KavrinProcess k({"-level", "debug", "-json"});
  Cleanup cleanup;
  EventReader events(k.socketPath());
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : records(k, "connected")) {
      if (!attr(r, "from").empty()) return true;
    }
    return false;
  })) << k.Stderr();
  TestNode n;
  cleanup.Add(n);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers",
                 bodyWith(n, R"("devices":[)" + deviceJson("eth1", "vhx0", "02:42:00:00:06:01", "", true) + "]"))
                .status,
            200);
  ASSERT_EQ(events.Next().value_or(""), EventLine(n.id, "create"));
  // An image no engine has and no registry serves: its node waits on a pull.
  const std::string absent = "127.0.0.1:1/kavrin-absent:1";
  TestNode waiting;
  waiting.image = absent;
  TestNode later;
  later.image = absent;

  // A connection whose thread runs already, for the request under the limit.
  int spare = common::testing::ConnectLoopback(k.port());
  ASSERT_GE(spare, 0);
  ASSERT_EQ(requestOn(spare, "GET", "/api/v0/ready").status, 200);
  const long vm = vmSize(k.pid());
  ASSERT_GT(vm, 0);
  // Only the soft limit, so that it can be lifted again.
  rlimit tight{static_cast<rlim_t>(vm + 400 * 1024) * 1024, RLIM_INFINITY};
  rlimit open{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(k.pid(), RLIMIT_AS, &tight, nullptr), 0);
  std::vector<int> idle;
  for (int i = 0; i < 300 && k.Stderr().find("start task http-conn") == std::string::npos; ++i) {
    int fd = common::testing::ConnectLoopback(k.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(Eventually([&] { return k.Stderr().find("start task http-conn") != std::string::npos; }))
      << k.Stderr();

  // The waiting node: its loader's task cannot start.
  auto created = requestOn(spare, "POST", "/api/v0/containers", waiting.Body());
  EXPECT_EQ(created.status, 400) << created.raw;
  EXPECT_THAT(created.body, HasSubstr("start task imagepuller: "));
  EXPECT_EQ(events.Next().value_or(""), EventLine(waiting.id, "create"));
  auto done = Json(events.Next().value_or(""));
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done.at("action").as_string(), "image_load_done");
  EXPECT_THAT(std::string(done.at("error").as_string()), HasSubstr("start task imagepuller: "));
  EXPECT_EQ(boost::json::serialize(done.at("data")), "{\"nodes\":[\"" + waiting.id + "\"]}");

  // A container started from outside: no thread for its lines or its
  // link; the pair made for the link goes again.
  ASSERT_EQ(Docker({"start", n.id}).code, 0);
  auto started = events.Next(60s);
  EXPECT_EQ(started.value_or(""), EventLine(n.id, "start")) << k.Stderr();
  EXPECT_FALSE(links::testing::ViewLink("vhx0").exists) << "a veth pair was left behind";
  EXPECT_THAT(attr(records(k, "start create network device").at(0), "err"), HasSubstr("start task netns: "));
  EXPECT_GT(vmSize(k.pid()), 0) << "the program ended";

  // Threads again.
  for (int fd : idle) ::close(fd);
  ::close(spare);
  ASSERT_EQ(::prlimit(k.pid(), RLIMIT_AS, &open, nullptr), 0);
  ASSERT_TRUE(Eventually([&] { return k.Get("/api/v0/ready").status == 200; })) << k.Stderr();
  // The waiting node stays registered without container, as after a failed
  // load.
  auto kept = Json(k.Get(waiting.Path()).body);
  ASSERT_TRUE(kept.is_object()) << k.Stderr();
  auto* keptId = kept.at("docker").as_object().if_contains("id");
  EXPECT_TRUE(!keptId || keptId->as_string().empty()) << boost::json::serialize(kept);
  // The loader went: a node of the same image makes a new one, with a task.
  EXPECT_EQ(k.Do("POST", "/api/v0/containers", later.Body()).status, 202) << k.Stderr();
  EXPECT_EQ(events.Next().value_or(""), EventLine(later.id, "create"));
  EXPECT_THAT(events.Next().value_or(""), HasSubstr("\"action\":\"image_load_start\""));
  auto pulled = Json(events.Next(60s).value_or(""));
  ASSERT_TRUE(pulled.is_object());
  EXPECT_EQ(pulled.at("action").as_string(), "image_load_done");
  EXPECT_THAT(std::string(pulled.at("error").as_string()), Not(HasSubstr("start task")));
  // Stop and start through the API bring the node up whole.
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  EXPECT_EQ(events.Next(30s).value_or(""), EventLine(n.id, "stop"));
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  EXPECT_EQ(events.Next(30s).value_or(""), EventLine(n.id, "start"));
  EXPECT_TRUE(links::testing::ViewLink("vhx0").exists);
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  EXPECT_EQ(k.Stop(), 0) << k.Stderr();
  EXPECT_THAT(k.Stderr(), Not(HasSubstr("terminate called")));
}

}  // namespace
}  // namespace kavrin::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: unshare switches only the calling thread, and kavrin,
  // started later as a child, inherits the namespace.
  kavrin::testing::gNetnsFailure = kavrin::links::testing::EnterPrivateNetns();
  return RUN_ALL_TESTS();
}
