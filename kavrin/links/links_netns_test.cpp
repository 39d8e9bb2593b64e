// Node links on the real kernel: the test process runs in a network
// namespace of its own (the service's side), and each node is an
// `unshare -n sleep 600` process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/links/device.hpp"
#include "kavrin/links/dhcp_client.hpp"
#include "kavrin/links/ethtool.hpp"
#include "kavrin/links/links_testing.hpp"
#include "kavrin/links/netns.hpp"
#include "kavrin/links/resolver_file.hpp"
#include "kavrin/links/rtnl.hpp"
#include "kavrin/links/state.hpp"

namespace kavrin::links {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Empty once main has moved the process into a namespace of its own; otherwise it holds the
// reason, and every case is skipped.
std::string gNetnsFailure;  // why the process could not get a namespace of its own

class LinksNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a private namespace the cases would change the machine's own links, so they do not
    // run.
    if (!gNetnsFailure.empty()) GTEST_SKIP() << "needs root for a private network namespace: " << gNetnsFailure;
  }
  // Cases may run one after the other in one process (and namespace): the
  // kernel removes a dead node's pairs a moment after its namespace ends.
  void TearDown() override {
    // The bridge that some cases make is removed whether or not it exists; the result is not
    // checked.
    Sh({"ip", "link", "del", "br-lab"});
    // Waits up to 60 seconds for the veth links of dead nodes to vanish, so the next case starts
    // with none.
    Within(60s, [] { return vethLinks().empty(); });
  }
  static std::vector<std::string> vethLinks();
};

IPNet net(const char* s) { return *IPNet::Parse(s); }
StaticRoute route(const char* prefix, const char* gw) {
  StaticRoute r;
  r.Prefix = net(prefix);
  r.Gateway = *IP::Parse(gw);
  return r;
}

// Enabled and without DHCP unless told otherwise.
Device device(const std::string& name, const std::string& target, const std::string& mac,
              std::vector<const char*> prefixes, bool enabled = true, bool dhcp = false) {
  Device d;
  d.DeviceName = name;
  d.TargetName = target;
  d.MacAddress = *MACAddress::Parse(mac);
  for (auto* p : prefixes) d.IpPrefixes.push_back(net(p));
  d.Enabled = enabled;
  d.EnableDhcp = dhcp;
  return d;
}

// A missing key, or a value that is not a string, reads as "", so a check on it fails with a
// message instead of throwing.
std::string msgOf(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string().c_str()) : "";
}

// A device built in the namespace of `pid`, opened for it as a start opens
// it for all its devices.
common::Result<BuiltDevice> buildIn(int64_t pid, const Device& dev, const std::map<std::string, std::string>& map,
                                    const std::vector<StaticRoute>& routes, const common::log::Logger& log) {
  // Opens the namespace for each call, the way a start opens it once for all its devices; a
  // refused pid fails here, before any link is touched.
  auto ns = NetNamespace::OpenPid(pid);
  if (!ns) return ns.error();
  return BuildNetworkDevice(*ns, dev, map, routes, log);
}

// The veth links of the test's namespace.
std::vector<std::string> LinksNetns::vethLinks() {
  // Reads ip's JSON output; anything but an array gives an empty list.
  auto v = IpJson(Sh({"ip", "-j", "-d", "link", "show", "type", "veth"}));
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& l : v.as_array()) out.push_back(l.as_object().at("ifname").as_string().c_str());
  return out;
}

// OpenPid refuses the test's own process, pid 0, and a pid with no process, each with its own
// message.
TEST_F(LinksNetns, NamespaceOpenedFromThePidNeverTheOwn) {
  auto own = NetNamespace::OpenPid(::getpid());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "node namespace /proc/" + std::to_string(::getpid()) + "/ns/net is the service's own");
  EXPECT_EQ(NetNamespace::OpenPid(0).error().Message(), "node namespace /proc/0/ns/net: no process");
  EXPECT_EQ(NetNamespace::OpenPid(999999999).error().Message(),
            "node namespace /proc/999999999/ns/net: no such file or directory");

  NodeNamespace node;
  auto ns = NetNamespace::OpenPid(node.pid());
  ASSERT_TRUE(ns) << ns.error().Message();
  // A namespace is identified by the device and inode of its /proc entry.
  const auto nodeId = nsIdentity("/proc/" + std::to_string(node.pid()) + "/ns/net");
  auto t = NamespaceThread::Start(*ns);
  ASSERT_TRUE(t) << t.error().Message();
  std::pair<dev_t, ino_t> seen[2];
  // Two pieces of work on one NamespaceThread must see the node's namespace, while the thread that
  // calls Run stays in the test's.
  for (auto& s : seen) {
    ASSERT_FALSE((*t)->Run([&] {
      s = nsIdentity("/proc/thread-self/ns/net");
      return common::Error();
    }));
  }
  EXPECT_EQ(seen[0], nodeId);
  EXPECT_EQ(seen[1], nodeId) << "the same thread serves every piece of work";
  EXPECT_NE(nsIdentity("/proc/thread-self/ns/net"), nodeId) << "the caller stays where it was";

  // The descriptor keeps serving after the process (and its pid) is gone.
  node.Kill();
  // The descriptor still reaches the same namespace after the kill.
  auto later = RunInNamespace(*ns, [&] {
    seen[0] = nsIdentity("/proc/thread-self/ns/net");
    return common::Error();
  });
  EXPECT_FALSE(later);
  EXPECT_EQ(seen[0], nodeId);
}

// One descriptor, opened once, serves every device of a start: the devices
// go into the namespace it was opened for even when the pid no longer names
// it (here the process is gone; only the descriptor keeps the namespace).
TEST_F(LinksNetns, EveryDeviceOfAStartUsesTheOneNamespaceDescriptor) {
  NodeNamespace node;
  const pid_t pid = node.pid();
  auto ns = NetNamespace::OpenPid(pid);
  ASSERT_TRUE(ns) << ns.error().Message();
  node.Kill();
  ASSERT_FALSE(NetNamespace::OpenPid(pid)) << "the pid still names a namespace";
  CapturedLog log;
  // Both builds use the one descriptor opened before the kill.
  auto a = BuildNetworkDevice(*ns, device("eth1", "vh1", "02:00:00:00:07:01", {"192.0.2.10/24"}), {}, {},
                              log.logger());
  auto b = BuildNetworkDevice(*ns, device("eth2", "vh2", "02:00:00:00:07:02", {"192.0.2.11/24"}), {}, {},
                              log.logger());
  ASSERT_TRUE(a) << a.error().Message() << log.Text();
  ASSERT_TRUE(b) << b.error().Message() << log.Text();
  // Both BuiltDevices share the one NetNamespace object.
  EXPECT_EQ(a->ns, b->ns);
  std::vector<std::string> inside;
  // The node ends are looked up from inside, because they are not visible from the test's
  // namespace.
  ASSERT_FALSE(RunInNamespace(*ns, [&]() -> common::Error {
    auto nl = Rtnl::Open();
    if (!nl) return nl.error();
    for (const char* name : {"eth1", "eth2"}) {
      if (auto l = nl->LinkByName(name)) inside.push_back(l->name);
    }
    return {};
  }));
  EXPECT_THAT(inside, ElementsAre("eth1", "eth2"));
  EXPECT_TRUE(ViewLink("vh1").exists);
  EXPECT_TRUE(ViewLink("vh2").exists);
  // The namespace ends with its last descriptor, and the pairs with it.
  a->ns.reset();
  b->ns.reset();
  ns->reset();
}

TEST_F(LinksNetns, EnabledDeviceWithAddressesRoutesAndChecksumsOff) {
  NodeNamespace node;
  CapturedLog log;
  // The device name holds "/", so the map must rename it to a valid node name.
  auto dev = device("Gi0/0", "vh1", "02:00:00:00:01:01", {"192.0.2.10/24", "2001:db8:1::10/64"});
  const std::vector<StaticRoute> routes = {route("198.51.100.0/24", "192.0.2.254"),
                                           route("2001:db8:9::/48", "2001:db8:1::1"),
                                           route("203.0.113.0/24", "10.9.9.9")};  // on no link of this device
  auto built = buildIn(node.pid(), dev, {{"Gi0/0", "eth1"}}, routes, log.logger());
  ASSERT_TRUE(built) << built.error().Message() << log.Text();
  EXPECT_EQ(built->nodeName, "eth1");
  EXPECT_FALSE(built->dhcp);

  auto host = ViewLink("vh1");
  ASSERT_TRUE(host.exists);
  EXPECT_EQ(host.kind, "veth");
  // UP is the admin flag; the operational state follows later, hence the wait below.
  EXPECT_TRUE(host.hasFlag("UP"));
  // Addresses go on the node end only.
  EXPECT_THAT(host.addresses, IsEmpty());
  // The kernel reports operational states a moment later.
  EXPECT_TRUE(Within(5s, [] { return ViewLink("vh1").operstate == "UP"; }));

  auto inner = ViewLink("eth1", node.pid());
  ASSERT_TRUE(inner.exists) << "the node end lives in the node";
  // The node end is absent from the test's namespace.
  EXPECT_FALSE(ViewLink("eth1").exists);
  EXPECT_EQ(inner.kind, "veth");
  EXPECT_EQ(inner.mac, "02:00:00:00:01:01");
  EXPECT_TRUE(inner.hasFlag("UP"));
  EXPECT_THAT(inner.addresses, ElementsAre("192.0.2.10/24", "2001:db8:1::10/64"));
  EXPECT_THAT(Routes(node.pid(), "eth1"), Contains("198.51.100.0/24 via 192.0.2.254"));
  EXPECT_THAT(Routes(node.pid(), "eth1"), Not(Contains(HasSubstr("203.0.113.0"))));
  EXPECT_THAT(Routes(node.pid(), "eth1", true), Contains("2001:db8:9::/48 via 2001:db8:1::1"));
  EXPECT_EQ(Feature(node.pid(), "eth1", "tx-checksum-ip-generic"), "off");
  EXPECT_EQ(Feature(node.pid(), "eth1", "tx-checksum-sctp"), "off");
  EXPECT_EQ(Feature(node.pid(), "eth1", "rx-checksumming"), "on") << "only the transmit side changes";

  // One "mapped device" record, since the map renames Gi0/0 to eth1.
  EXPECT_EQ(log.Count("mapped device"), 1u);
  EXPECT_EQ(log.Count("add address"), 2u);
  ASSERT_EQ(log.Count("add route"), 2u);
  EXPECT_EQ(msgOf(log.Records("add route")[0], "prefix"), "198.51.100.0/24");
  EXPECT_EQ(msgOf(log.Records("add route")[0], "gw"), "192.0.2.254");
  // Every record of the build carries the device logger's "device" and "target" fields.
  EXPECT_EQ(msgOf(log.Records("add address")[0], "device"), "Gi0/0");
  EXPECT_EQ(msgOf(log.Records("add address")[0], "target"), "vh1");
  EXPECT_EQ(log.Count("veth created"), 1u);
  EXPECT_EQ(log.Count("device is enabled"), 1u);
  EXPECT_EQ(log.CountLevel("ERROR"), 0u) << log.Text();

  // The pair goes with the node's namespace, once no one holds it open.
  built = common::Error::New("dropped");
  node.Kill();
  // (The kernel ends a namespace in the background, at its own pace.)
  EXPECT_TRUE(Within(60s, [] { return !ViewLink("vh1").exists; }));
}

TEST_F(LinksNetns, DisabledDeviceGetsAddressesButNoRoutesAndStaysDown) {
  NodeNamespace node;
  CapturedLog log;
  // Disabled, but with enable_dhcp set.
  auto dev = device("eth1", "vh1", "02:00:00:00:01:02", {"192.0.2.10/24"}, false, true);
  auto built = buildIn(node.pid(), dev, {}, {route("198.51.100.0/24", "192.0.2.254")}, log.logger());
  ASSERT_TRUE(built) << built.error().Message() << log.Text();
  EXPECT_FALSE(built->dhcp) << "no DHCP on a disabled device, whatever enable_dhcp says";
  auto inner = ViewLink("eth1", node.pid());
  EXPECT_THAT(inner.addresses, ElementsAre("192.0.2.10/24"));
  // Neither end is brought up for a disabled device.
  EXPECT_FALSE(inner.hasFlag("UP"));
  EXPECT_FALSE(ViewLink("vh1").hasFlag("UP"));
  EXPECT_THAT(Routes(node.pid(), "eth1"), Not(Contains(HasSubstr("via"))));
  EXPECT_EQ(Feature(node.pid(), "eth1", "tx-checksum-ip-generic"), "off");
  // The one static route is skipped with a warning instead of being tried.
  EXPECT_EQ(log.Count("routes skipped, device is not enabled"), 1u) << log.Text();
  EXPECT_EQ(log.Count("device is not enabled"), 1u);
  EXPECT_EQ(log.Count("add route"), 0u);
}

TEST_F(LinksNetns, LeftOverHostEndReplacedButOtherKindsLeftAlone) {
  NodeNamespace node;
  CapturedLog log;
  // A pair left from an earlier start: host end vh1 and peer old1, both in the test's namespace.
  ASSERT_EQ(Sh({"ip", "link", "add", "vh1", "type", "veth", "peer", "name", "old1"}).code, 0);
  auto built = buildIn(node.pid(), device("eth1", "vh1", "02:00:00:00:01:03", {}), {}, {}, log.logger());
  ASSERT_TRUE(built) << built.error().Message();
  // Deleting vh1 took its peer old1 along.
  EXPECT_FALSE(ViewLink("old1").exists) << "the old pair went";
  EXPECT_TRUE(ViewLink("eth1", node.pid()).exists);

  // A bridge under the target name of the next device.
  ASSERT_EQ(Sh({"ip", "link", "add", "br-lab", "type", "bridge"}).code, 0);
  auto refused = buildIn(node.pid(), device("eth2", "br-lab", "02:00:00:00:01:04", {}), {}, {}, log.logger());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "veth br-lab peer eth2: file exists");
  EXPECT_EQ(ViewLink("br-lab").kind, "bridge") << "the bridge is still there";
  EXPECT_FALSE(ViewLink("eth2", node.pid()).exists);
  // The log holds JSON, so the quotes around the kind appear escaped.
  EXPECT_THAT(log.Text(), HasSubstr("is of kind \\\"bridge\\\", not veth: left alone"));
  EXPECT_EQ(log.Count("linkadd failed"), 1u);
}

TEST_F(LinksNetns, FailingDevicesLeaveNoLinks) {
  NodeNamespace node;
  struct Case {
    const char* name;
    Device dev;
    std::map<std::string, std::string> map;
    int64_t pid;
    const char* error;
    const char* logged;  // a message the failure logs, or none
  };
  // The test's own pid, which OpenPid refuses.
  const int64_t self = ::getpid();
  // The first two cases fail at the name checks, the next two at OpenPid, the multicast MAC at
  // pair creation, and the doubled address only after the pair exists.
  const std::vector<Case> cases = {
      {"bad target name", device("eth1", "vh/1", "02:00:00:00:02:01", {}), {}, node.pid(),
       R"(invalid interface name "vh/1": holds "/" or ":")", nullptr},
      {"mapped name too long", device("Gi0", "vh1", "02:00:00:00:02:02", {}), {{"Gi0", "a-very-long-name0"}},
       node.pid(), R"(invalid interface name "a-very-long-name0": longer than 15 bytes)", "mapped device"},
      {"the service's own namespace", device("eth1", "vh1", "02:00:00:00:02:03", {}), {}, self,
       "is the service's own", nullptr},
      {"no such process", device("eth1", "vh1", "02:00:00:00:02:04", {}), {}, 999999999,
       "no such file or directory", nullptr},
      {"multicast MAC", device("eth1", "vh1", "01:00:5e:00:00:01", {}), {}, node.pid(),
       "veth vh1 peer eth1: cannot assign requested address", "linkadd failed"},
      {"address twice", device("eth1", "vh1", "02:00:00:00:02:05", {"192.0.2.10/24", "192.0.2.10/24"}), {},
       node.pid(), "add address 192.0.2.10/24: file exists", "peer addradd failed"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto r = buildIn(c.pid, c.dev, c.map, {}, log.logger());
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1u) << c.name << "\n" << log.Text();
    }
    // Whatever the stage of failure, no veth link remains in the test's namespace and no node end
    // in the node.
    EXPECT_THAT(vethLinks(), IsEmpty()) << c.name;
    EXPECT_FALSE(ViewLink("eth1", node.pid()).exists) << c.name;
  }
  // The address failure came after the pair existed: it was removed again.
  CapturedLog log;
  // The last case again with a fresh log, to look at its cleanup.
  auto r = buildIn(node.pid(), cases[5].dev, {}, {}, log.logger());
  ASSERT_FALSE(r);
  EXPECT_EQ(log.Count("add address"), 2u) << "the first address was added, the second failed";
  ASSERT_EQ(log.Count("cleanup due to"), 1u);
  EXPECT_THAT(msgOf(log.Records("cleanup due to")[0], "err"), HasSubstr("add address 192.0.2.10/24: file exists"));
  // The delete by index succeeded, so no "link delete" error was logged.
  EXPECT_EQ(log.Count("link delete"), 0u);
}

TEST_F(LinksNetns, RouteRefusedOnOneDeviceKeepsIt) {
  NodeNamespace node;
  CapturedLog log;
  const std::vector<StaticRoute> routes = {route("198.51.100.0/24", "192.0.2.254")};
  // Two devices on one subnet get the same static route.
  auto a = buildIn(node.pid(), device("eth1", "vh1", "02:00:00:00:03:01", {"192.0.2.10/24"}), {}, routes,
                              log.logger());
  auto b = buildIn(node.pid(), device("eth2", "vh2", "02:00:00:00:03:02", {"192.0.2.11/24"}), {}, routes,
                              log.logger());
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message() << log.Text();
  EXPECT_THAT(Routes(node.pid(), "eth1"), Contains("198.51.100.0/24 via 192.0.2.254"));
  // Only the second device's route is refused, because the first device already holds that prefix.
  ASSERT_EQ(log.Count("peer routeadd failed"), 1u) << log.Text();
  auto failed = log.Records("peer routeadd failed")[0];
  // The "device" field shows which device failed.
  EXPECT_EQ(msgOf(failed, "device"), "eth2");
  EXPECT_EQ(msgOf(failed, "err"), "add route 198.51.100.0/24 via 192.0.2.254: file exists");
  // Both ends of the second device are up despite the refused route.
  EXPECT_TRUE(ViewLink("vh2").hasFlag("UP"));
  EXPECT_TRUE(ViewLink("eth2", node.pid()).hasFlag("UP"));
}

TEST_F(LinksNetns, RoutesOnlyOnTheDeviceOfTheirGateway) {
  NodeNamespace node;
  CapturedLog log;
  const std::vector<StaticRoute> routes = {route("198.51.100.0/24", "203.0.113.1"), route("0.0.0.0/0", "192.0.2.1")};
  ASSERT_TRUE(buildIn(node.pid(), device("eth1", "vh1", "02:00:00:00:04:01", {"192.0.2.10/24"}), {},
                                 routes, log.logger()));
  ASSERT_TRUE(buildIn(node.pid(), device("eth2", "vh2", "02:00:00:00:04:02", {"203.0.113.5/28"}), {},
                                 routes, log.logger()));
  EXPECT_THAT(Routes(node.pid(), "eth1"), Contains("default via 192.0.2.1"));
  EXPECT_THAT(Routes(node.pid(), "eth1"), Not(Contains(HasSubstr("198.51.100"))));
  EXPECT_THAT(Routes(node.pid(), "eth2"), Contains("198.51.100.0/24 via 203.0.113.1"));
  EXPECT_THAT(Routes(node.pid(), "eth2"), Not(Contains(HasSubstr("default"))));
  EXPECT_EQ(log.Count("peer routeadd failed"), 0u) << log.Text();

  CapturedLog startLog;
  LogRoutesOnNoDevice({device("eth1", "vh1", "02:00:00:00:04:01", {"192.0.2.10/24"})},
                      {route("10.0.0.0/8", "10.255.0.1"), StaticRoute{}}, startLog.logger());
  auto skipped = startLog.Records("static route skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(msgOf(skipped[0], "reason"), "gateway on no device's link");
  EXPECT_EQ(msgOf(skipped[0], "gw"), "10.255.0.1");
  EXPECT_EQ(msgOf(skipped[1], "reason"), "no gateway or prefix");
}

TEST_F(LinksNetns, HostEndStatesReadAndSwitched) {
  NodeNamespace node;
  CapturedLog log;
  ASSERT_TRUE(buildIn(node.pid(), device("eth1", "vh1", "02:00:00:00:05:01", {}), {}, {}, log.logger()));
  // Operational states follow a moment after the change.
  EXPECT_TRUE(Within(5s, [] { return HostEndUp("vh1").value(); }));

  // Switching the host end down leaves the node end up.
  ASSERT_FALSE(SwitchHostEnd("vh1", false));
  EXPECT_FALSE(ViewLink("vh1").hasFlag("UP"));
  EXPECT_TRUE(ViewLink("eth1", node.pid()).hasFlag("UP")) << "only the host end is switched";
  EXPECT_TRUE(Within(5s, [] { return !HostEndUp("vh1").value(); }));
  ASSERT_FALSE(SwitchHostEnd("vh1", true));
  EXPECT_TRUE(Within(5s, [] { return HostEndUp("vh1").value(); }));

  // A pair is up only while both ends are.
  ASSERT_EQ(node.Run({"ip", "link", "set", "eth1", "down"}).code, 0);
  // With the node end down, the host end's operational state drops while its own UP flag stays
  // set.
  EXPECT_TRUE(Within(5s, [] { return !HostEndUp("vh1").value(); }));
  EXPECT_TRUE(ViewLink("vh1").hasFlag("UP"));

  ASSERT_EQ(Sh({"ip", "link", "add", "br-lab", "type", "bridge"}).code, 0);
  // Both calls refuse a link that is not a veth and leave it as it was.
  EXPECT_EQ(HostEndUp("br-lab").error().Message(), "link br-lab is not a veth link");
  EXPECT_EQ(SwitchHostEnd("br-lab", true).Message(), "link br-lab is not a veth link");
  EXPECT_FALSE(ViewLink("br-lab").hasFlag("UP"));
  // A missing link and a name over 15 bytes each fail with their own message.
  EXPECT_EQ(HostEndUp("nope0").error().Message(), "link nope0: no such device");
  EXPECT_EQ(SwitchHostEnd("nope0", true).Message(), "link nope0: no such device");
  EXPECT_EQ(HostEndUp("vh1-but-much-longer").error().Message(),
            R"(invalid interface name "vh1-but-much-longer": longer than 15 bytes)");
}

TEST_F(LinksNetns, ChecksumFeatureErrors) {
  // "lo" has features, but not this one, so the call fails before anything changes.
  EXPECT_EQ(SetFeatures("lo", {"no-such-feature"}, false).Message(), "ethtool lo: no feature no-such-feature");
  // A missing link fails at the first ioctl, the feature count.
  EXPECT_THAT(disableTxChecksum("nope0").Message(), HasSubstr("ethtool nope0 feature count: no such device"));
}

// ---- the DHCP client task

const std::string kResolverBefore = "# kept\n";

// One DHCP case's node, directory, log and resolver lock; the resolver file starts with a line
// that must survive every write.
struct DhcpSetup {
  NodeNamespace node;
  TempDir dir{"kavrin-links-"};
  CapturedLog log;
  std::mutex resolverMu;
  common::Result<BuiltDevice> built = common::Error::New("not built");

  DhcpSetup() {
    WriteFile(dir / "resolv.conf", kResolverBefore);
    // An enabled device with DHCP on and no address; each case checks the result itself.
    built = buildIn(node.pid(), device("eth1", "vh1", "02:00:00:00:06:01", {}, true, true), {}, {},
                               log.logger());
    if (built) Sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "vh1"});
  }

  DhcpClientParams params(int attempts, std::chrono::milliseconds timeout = 3000ms) {
    DhcpClientParams p;
    p.ctx = common::Context::Background();
    p.ns = built->ns;
    p.ifname = built->nodeName;
    p.attempts = attempts;
    // Always running here; the cases that test a stop replace it.
    p.running = [] { return true; };
    p.resolverPath = dir.path() + "/resolv.conf";
    p.resolverMu = &resolverMu;
    p.log = built->log;
    p.settings.readTimeout = timeout;
    p.settings.writeTimeout = timeout;
    return p;
  }
};

TEST_F(LinksNetns, DhcpFromUdhcpdReplacesTheDefaultRouteAndWritesTheResolver) {
  DhcpSetup s;
  ASSERT_TRUE(s.built) << s.built.error().Message() << s.log.Text();
  ASSERT_TRUE(s.built->dhcp);
  // A default route the node had before the lease.
  ASSERT_EQ(s.node.Run({"ip", "addr", "add", "198.51.100.10/24", "dev", "eth1"}).code, 0);
  ASSERT_EQ(s.node.Run({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "eth1"}).code, 0);
  // The router the server hands out is the host end's own address.
  Udhcpd server("vh1", {"subnet 255.255.255.0", "router 192.0.2.1", "dns 192.0.2.53 198.51.100.53",
                        "domain example.test", "search example.test lab.example.test"});
  RunDhcpClient(s.params(3));
  auto inner = ViewLink("eth1", s.node.pid());
  // The static address plus the leased one.
  ASSERT_EQ(inner.addresses.size(), 2u) << s.log.Text() << server.Log();
  EXPECT_THAT(inner.addresses[1], ::testing::MatchesRegex(R"(192\.0\.2\.1[0-4][0-9]/24|192\.0\.2\.150/24)"));
  EXPECT_THAT(Routes(s.node.pid(), "eth1"), Contains("default via 192.0.2.1"));
  EXPECT_THAT(Routes(s.node.pid(), "eth1"), Not(Contains("default via 198.51.100.1")));
  // The old default route and two prefix routes are listed, and only the default route is deleted.
  EXPECT_EQ(s.log.Count("dhcp route"), 3u) << "the default route and the two prefix routes were listed";
  // The block is appended after the kept line, with both name servers and the search list.
  EXPECT_EQ(ReadFile(s.dir / "resolv.conf"),
            kResolverBefore +
                "# written by kavrin\n\nnameserver 192.0.2.53\nnameserver 198.51.100.53\n"
                "search example.test lab.example.test\n");
  EXPECT_EQ(s.log.Count("dhcp attempt"), 1u);
  EXPECT_EQ(s.log.Count("dhcp add address"), 1u);
  EXPECT_EQ(s.log.Count("dhcp route del"), 0u);
  EXPECT_EQ(msgOf(s.log.Records("dhcp gw").at(0), "gw"), "192.0.2.1");
  EXPECT_EQ(s.log.Count("resolv.conf written"), 1u);
  EXPECT_EQ(s.log.CountLevel("ERROR"), 0u) << s.log.Text();
}

// Two DHCP devices of one node, each offered a lease with a router: the
// node takes one default route, the second device's refused one is a
// warning, and both devices are bound with their name servers written.
TEST_F(LinksNetns, TwoDhcpDevicesOfOneNodeWriteBothBlocks) {
  NodeNamespace node;
  TempDir dir{"kavrin-links-"};
  WriteFile(dir / "resolv.conf", "");
  std::mutex resolverMu;
  CapturedLog log;
  auto ns = NetNamespace::OpenPid(node.pid());
  ASSERT_TRUE(ns) << ns.error().Message();
  // Two DHCP devices built through the one descriptor.
  auto a = BuildNetworkDevice(*ns, device("eth1", "vh1", "02:00:00:00:08:01", {}, true, true), {}, {}, log.logger());
  auto b = BuildNetworkDevice(*ns, device("eth2", "vh2", "02:00:00:00:08:02", {}, true, true), {}, {}, log.logger());
  ASSERT_TRUE(a && b) << log.Text();
  // Each host end serves its own subnet.
  ASSERT_EQ(Sh({"ip", "addr", "add", "192.0.2.1/24", "dev", "vh1"}).code, 0);
  ASSERT_EQ(Sh({"ip", "addr", "add", "198.51.100.1/24", "dev", "vh2"}).code, 0);
  Udhcpd first("vh1", {"subnet 255.255.255.0", "router 192.0.2.1", "dns 192.0.2.53"});
  Udhcpd second("vh2", {"subnet 255.255.255.0", "router 198.51.100.1", "dns 198.51.100.53", "search second.test"},
                "198.51.100.");
  auto params = [&](const BuiltDevice& d) {
    DhcpClientParams p;
    p.ctx = common::Context::Background();
    p.ns = d.ns;
    p.ifname = d.nodeName;
    p.attempts = 3;
    p.running = [] { return true; };
    p.resolverPath = dir.path() + "/resolv.conf";
    p.resolverMu = &resolverMu;
    p.log = d.log;
    return p;
  };
  // The runs go one after the other, so their blocks are written in that order.
  RunDhcpClient(params(*a));
  RunDhcpClient(params(*b));

  EXPECT_THAT(ViewLink("eth1", node.pid()).addresses, ElementsAre(::testing::StartsWith("192.0.2.1")))
      << log.Text() << first.Log();
  EXPECT_THAT(ViewLink("eth2", node.pid()).addresses, ElementsAre(::testing::StartsWith("198.51.100.1")))
      << log.Text() << second.Log();
  EXPECT_THAT(Routes(node.pid(), "eth1"), Contains("default via 192.0.2.1"));
  // The kernel took eth1's default route; eth2's was refused, which counts only as a warning.
  EXPECT_THAT(Routes(node.pid(), "eth2"), Not(Contains(HasSubstr("default"))));
  EXPECT_EQ(ReadFile(dir / "resolv.conf"),
            "# written by kavrin\n\nnameserver 192.0.2.53\n"
            "# written by kavrin\n\nnameserver 198.51.100.53\nsearch second.test\n");
  EXPECT_EQ(log.Count("resolv.conf written"), 2u);
  ASSERT_EQ(log.Count("dhcp default route"), 1u) << log.Text();
  auto warned = log.Records("dhcp default route").at(0);
  EXPECT_EQ(msgOf(warned, "level"), "WARN");
  EXPECT_EQ(msgOf(warned, "device"), "eth2");
  EXPECT_THAT(msgOf(warned, "err"), HasSubstr("add route default via 198.51.100.1: file exists"));
  EXPECT_EQ(log.CountLevel("ERROR"), 0u) << log.Text();
}

TestDhcpServer::Lease lease(dhcp::Ip4 address, dhcp::Options options) { return {address, std::move(options)}; }

// The server offers one lease and acknowledges another, and the client must apply the one the ACK
// gives.
TEST_F(LinksNetns, DhcpAppliesTheAckNotTheOffer) {
  DhcpSetup s;
  ASSERT_TRUE(s.built) << s.built.error().Message();
  TestDhcpServer server("vh1",
                        lease({192, 0, 2, 10}, {{dhcp::kOptionSubnetMask, {255, 255, 255, 0}},
                                                {dhcp::kOptionRouter, {192, 0, 2, 1}},
                                                {dhcp::kOptionDomainNameServer, {192, 0, 2, 53}}}),
                        lease({192, 0, 2, 20}, {{dhcp::kOptionSubnetMask, {255, 255, 255, 128}},
                                                {dhcp::kOptionRouter, {192, 0, 2, 2}},
                                                {dhcp::kOptionDomainNameServer, {192, 0, 2, 54, 192, 0, 2, 55}},
                                                {dhcp::kOptionDomainName, {'a', '.', 't', 'e', 's', 't'}}}));
  RunDhcpClient(s.params(3));
  EXPECT_THAT(ViewLink("eth1", s.node.pid()).addresses, ElementsAre("192.0.2.20/25")) << s.log.Text();
  // The ACK's router, not the offer's 192.0.2.1.
  EXPECT_THAT(Routes(s.node.pid(), "eth1"), Contains("default via 192.0.2.2"));
  EXPECT_EQ(ReadFile(s.dir / "resolv.conf"),
            kResolverBefore + "# written by kavrin\n\nnameserver 192.0.2.54\nnameserver 192.0.2.55\nsearch a.test\n");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Type(), dhcp::MessageType::Discover);
  EXPECT_EQ(reqs[1].Type(), dhcp::MessageType::Request);
  EXPECT_EQ(dhcp::DecodeAddress(reqs[1].Option(dhcp::kOptionRequestedAddress)), (dhcp::Ip4{192, 0, 2, 10}));
  EXPECT_EQ(dhcp::DecodeAddress(reqs[1].Option(dhcp::kOptionServerIdentifier)), (dhcp::Ip4{192, 0, 2, 1}));
  // The hardware address in the packets is the device's MAC, 02:00:00:00:06:01.
  EXPECT_EQ(std::vector<uint8_t>(reqs[0].chaddr.begin(), reqs[0].chaddr.begin() + 6),
            (std::vector<uint8_t>{2, 0, 0, 0, 6, 1}));
}

// Without a router, applyNetworkConfig stops after the address with `routed` false, so the
// resolver file stays as it was even though the lease names a server.
TEST_F(LinksNetns, DhcpLeaseWithoutRouterLeavesRoutesAndResolver) {
  DhcpSetup s;
  ASSERT_TRUE(s.built);
  auto l = lease({192, 0, 2, 30}, {{dhcp::kOptionSubnetMask, {255, 255, 255, 0}},
                                   {dhcp::kOptionDomainNameServer, {192, 0, 2, 53}}});
  TestDhcpServer server("vh1", l, l);
  RunDhcpClient(s.params(3));
  EXPECT_THAT(ViewLink("eth1", s.node.pid()).addresses, ElementsAre("192.0.2.30/24")) << s.log.Text();
  EXPECT_THAT(Routes(s.node.pid(), "eth1"), Not(Contains(HasSubstr("default"))));
  EXPECT_EQ(ReadFile(s.dir / "resolv.conf"), kResolverBefore);
  EXPECT_EQ(s.log.Count("dhcp gw"), 0u);
  // No log record mentions the resolver file.
  EXPECT_EQ(s.log.Count("resolv.conf"), 0u);
}

// With no server, each exchange times out after 200 ms, and failed attempts log nothing at ERROR.
TEST_F(LinksNetns, DhcpWithoutServerTriesEveryAttemptQuietly) {
  DhcpSetup s;
  ASSERT_TRUE(s.built);
  RunDhcpClient(s.params(3, 200ms));
  auto attempts = s.log.Records("dhcp attempt");
  ASSERT_EQ(attempts.size(), 3u) << s.log.Text();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(attempts[i].at("now").as_int64(), i + 1);
    EXPECT_EQ(attempts[i].at("max").as_int64(), 3);
  }
  EXPECT_EQ(s.log.CountLevel("ERROR"), 0u) << s.log.Text();
  EXPECT_THAT(ViewLink("eth1", s.node.pid()).addresses, IsEmpty());

  // 0 attempts count as one.
  CapturedLog one;
  // max(1, 0) gives one attempt.
  auto p = s.params(0, 100ms);
  p.log = one.logger();
  RunDhcpClient(p);
  EXPECT_EQ(one.Count("dhcp attempt"), 1u);
}

TEST_F(LinksNetns, DhcpEndsWhenTheContainerStopsOrTheServiceEnds) {
  DhcpSetup s;
  ASSERT_TRUE(s.built);
  int calls = 0;
  auto p = s.params(20, 100ms);
  // running is asked before each attempt: calls 1 and 2 answer true, and call 3, before the third
  // attempt, answers false, so three attempts are logged and then the abort.
  p.running = [&] { return ++calls < 3; };
  RunDhcpClient(p);
  EXPECT_EQ(s.log.Count("dhcp attempt"), 3u);
  EXPECT_EQ(s.log.Count("dhcp aborted, container not running"), 1u) << s.log.Text();

  // The service's end cuts the exchange in progress short.
  CapturedLog cancelled;
  auto ctx = common::Context::WithCancel(common::Context::Background());
  // A 30-second timeout that the cancel must cut short.
  auto q = s.params(20, 30000ms);
  q.ctx = ctx;
  q.log = cancelled.logger();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  RunDhcpClient(q);
  canceller.join();
  // Far under the timeout, so the exchange ended on the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(cancelled.Count("dhcp attempt"), 1u);
  EXPECT_EQ(cancelled.Count("dhcp ctx done"), 1u) << cancelled.Text();
  EXPECT_EQ(cancelled.CountLevel("ERROR"), 0u);

  // Already ended before the first attempt.
  CapturedLog before;
  // The context is already cancelled: the first attempt is logged, and the context check then ends
  // the task.
  auto r = s.params(20, 100ms);
  r.ctx = ctx;
  r.log = before.logger();
  RunDhcpClient(r);
  EXPECT_EQ(before.Count("dhcp attempt"), 1u);
  EXPECT_EQ(before.Count("dhcp ctx done"), 1u);
}

// A run that ends while its exchange is in progress (a stop, perhaps a new
// start at once): the lease that comes in after is neither applied nor
// written to the resolver file, which belongs to the new run by then.
TEST_F(LinksNetns, DhcpLeaseOfARunThatEndedIsNotApplied) {
  DhcpSetup s;
  ASSERT_TRUE(s.built);
  Udhcpd server("vh1", {"subnet 255.255.255.0", "router 192.0.2.1", "dns 192.0.2.53"});
  int calls = 0;
  auto p = s.params(3);
  // Call 1, before the first attempt, answers true; call 2, after the lease comes in, answers
  // false.
  p.running = [&] { return ++calls < 2; };  // the run ends during the first exchange
  RunDhcpClient(p);
  EXPECT_EQ(s.log.Count("dhcp attempt"), 1u) << s.log.Text() << server.Log();
  EXPECT_EQ(s.log.Count("dhcp aborted, container not running"), 1u) << s.log.Text();
  // The lease was dropped: no address, no default route, and the resolver file unchanged.
  EXPECT_THAT(ViewLink("eth1", s.node.pid()).addresses, IsEmpty());
  EXPECT_THAT(Routes(s.node.pid(), "eth1"), Not(Contains(HasSubstr("default"))));
  EXPECT_EQ(ReadFile(s.dir / "resolv.conf"), kResolverBefore);
}

TEST_F(LinksNetns, DhcpNakFailsTheAttempt) {
  DhcpSetup s;
  ASSERT_TRUE(s.built);
  // With no ACK lease the REQUEST is refused, so each of the two attempts sends one DISCOVER and
  // one REQUEST.
  TestDhcpServer server("vh1", lease({192, 0, 2, 10}, {{dhcp::kOptionSubnetMask, {255, 255, 255, 0}}}), std::nullopt);
  RunDhcpClient(s.params(2, 1000ms));
  EXPECT_EQ(server.Count(dhcp::MessageType::Discover), 2u);
  EXPECT_EQ(server.Count(dhcp::MessageType::Request), 2u);
  EXPECT_THAT(ViewLink("eth1", s.node.pid()).addresses, IsEmpty());
  // A refused attempt is not logged as an error.
  EXPECT_EQ(s.log.CountLevel("ERROR"), 0u) << s.log.Text();
}

TEST_F(LinksNetns, DhcpWithoutResolverFileFailsAfterTheRoutes) {
  DhcpSetup s;
  ASSERT_TRUE(s.built);
  std::filesystem::remove(s.dir.path() + "/resolv.conf");
  auto l = lease({192, 0, 2, 40}, {{dhcp::kOptionSubnetMask, {255, 255, 255, 0}},
                                   {dhcp::kOptionRouter, {192, 0, 2, 1}},
                                   {dhcp::kOptionDomainNameServer, {192, 0, 2, 53}}});
  TestDhcpServer server("vh1", l, l);
  RunDhcpClient(s.params(3));
  // The route is in place before the resolver write fails.
  EXPECT_THAT(Routes(s.node.pid(), "eth1"), Contains("default via 192.0.2.1"));
  EXPECT_FALSE(std::filesystem::exists(s.dir.path() + "/resolv.conf")) << "never created";
  auto errors = s.log.Records("resolv.conf");
  ASSERT_EQ(errors.size(), 2u) << s.log.Text();  // INFO with the name, ERROR with the failure
  EXPECT_THAT(msgOf(errors[1], "err"), HasSubstr("no such file or directory"));
  // The failure surfaces once, as "dhcp network config".
  EXPECT_EQ(s.log.Count("dhcp network config"), 1u);
}

TEST_F(LinksNetns, ResolverBlocksOfTwoWritersNeverInterleave) {
  TempDir dir("kavrin-links-");
  const std::string path = dir / "resolv.conf";
  WriteFile(path, "stale\n");
  std::mutex mu;
  // Truncating empties the stale content.
  ASSERT_FALSE(TruncateResolverFile(path, mu));
  EXPECT_EQ(ReadFile(dir / "resolv.conf"), "");
  CapturedLog log;
  // Two blocks of equal size over 3000 bytes each, so a write that interleaved would show up in
  // some slice.
  std::string a = "# written by kavrin\n\n" + std::string(3000, 'a') + "\n";
  std::string b = "# written by kavrin\n\n" + std::string(3000, 'b') + "\n";
  std::thread t1([&] {
    for (int i = 0; i < 50; ++i) AppendResolverBlock(path, mu, a, log.logger());
  });
  std::thread t2([&] {
    for (int i = 0; i < 50; ++i) AppendResolverBlock(path, mu, b, log.logger());
  });
  t1.join();
  t2.join();
  auto text = ReadFile(dir / "resolv.conf");
  ASSERT_EQ(text.size(), 100 * a.size());
  // Every block-aligned slice must be one whole block.
  for (size_t at = 0; at < text.size(); at += a.size()) {
    auto block = text.substr(at, a.size());
    EXPECT_TRUE(block == a || block == b) << "block at " << at;
  }
  // A missing file gives an error and is not created.
  EXPECT_TRUE(TruncateResolverFile(dir.path() + "/missing", mu)) << "the file is never created";
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

}  // namespace
}  // namespace kavrin::links

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: unshare switches only the calling thread.
  kavrin::links::gNetnsFailure = kavrin::links::testing::EnterPrivateNetns();
  // gNetnsFailure is set before any case runs, and SetUp reads it in every case.
  return RUN_ALL_TESTS();
}
