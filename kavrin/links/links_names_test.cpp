// Interface names, the node's name for a device, and which device gets
// which static route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/links/names.hpp"
#include "kavrin/links/routes.hpp"
#include "kavrin/links/links_testing.hpp"

namespace kavrin::links {
namespace {

// Names of up to 15 bytes pass, including bytes above 0x7f and dots, as long as the whole name is
// not "." or "..".
TEST(LinkNames, Accepted) {
  for (const char* ok : {"eth0", "a", "vh-0123456789ab", "x.y", "t_1", "caf\xc3\xa9", ".a", "a..b"}) {
    EXPECT_FALSE(CheckInterfaceName(ok)) << ok;
  }
}

TEST(LinkNames, Refused) {
  struct Case {
    std::string name;
    const char* text;
  };
  // Each case fails exactly one check, and the full message quotes the name with escapes and gives
  // that reason.
  const std::vector<Case> cases = {
      {"", R"(invalid interface name "": empty)"},
      {"vh-0123456789abc", R"(invalid interface name "vh-0123456789abc": longer than 15 bytes)"},
      {".", R"(invalid interface name ".": not a name)"},
      {"..", R"(invalid interface name "..": not a name)"},
      {std::string("a\0b", 3), R"(invalid interface name "a\x00b": holds a NUL byte)"},
      {"a\tb", R"(invalid interface name "a\tb": holds a control character)"},
      {"a\nb", R"(invalid interface name "a\nb": holds a control character)"},
      {"a\x7f", R"(invalid interface name "a\x7f": holds a control character)"},
      {"a/b", R"(invalid interface name "a/b": holds "/" or ":")"},
      {"eth0:1", R"(invalid interface name "eth0:1": holds "/" or ":")"},
      {"a b", R"(invalid interface name "a b": holds white space)"},
      {"pv%d", R"(invalid interface name "pv%d": holds "%" (a name template))"},
      {"%", R"(invalid interface name "%": holds "%" (a name template))"},
  };
  for (const auto& c : cases) {
    auto err = CheckInterfaceName(c.name);
    // ASSERT ends the case at once, so Message() is never read from an empty error.
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.text);
  }
}

// A mapped name is used, and a name without an entry comes back unchanged. Only the entry that
// renames logs "mapped device"; the "eth2" to "eth2" entry logs nothing.
TEST(LinkNames, LookupInTheDeviceNameMap) {
  testing::CapturedLog log;
  const std::map<std::string, std::string> map = {{"Gi0/0", "eth1"}, {"eth2", "eth2"}};
  EXPECT_EQ(lookup(map, "Gi0/0", log.logger()), "eth1");
  EXPECT_EQ(lookup(map, "eth2", log.logger()), "eth2");
  EXPECT_EQ(lookup(map, "eth3", log.logger()), "eth3");
  auto mapped = log.Records("mapped device");
  ASSERT_EQ(mapped.size(), 1u) << log.Text();
  EXPECT_EQ(mapped[0].at("from").as_string(), "Gi0/0");
  EXPECT_EQ(mapped[0].at("to").as_string(), "eth1");
}

IPNet net(const char* s) { return *IPNet::Parse(s); }
// nullptr leaves the field unset, while "" sets the gateway to a default IP; both end up as "no
// gateway or prefix".
StaticRoute route(const char* prefix, const char* gw) {
  StaticRoute r;
  if (prefix) r.Prefix = net(prefix);
  if (gw) r.Gateway = *gw ? *IP::Parse(gw) : IP();
  return r;
}
Device device(std::vector<const char*> prefixes) {
  Device d;
  for (auto* p : prefixes) d.IpPrefixes.push_back(net(p));
  return d;
}

TEST(LinkRoutes, ChoiceByGateway) {
  const std::vector<StaticRoute> routes = {
      route("198.51.100.0/24", "192.0.2.254"),   // on the first device's link
      route("0.0.0.0/0", "203.0.113.1"),         // on the second's
      route("2001:db8:9::/48", "2001:db8:1::1"), // IPv6, on the first's
      route("10.0.0.0/8", "192.168.77.1"),       // on nobody's link
      route(nullptr, "192.0.2.1"),               // no prefix
      route("10.1.0.0/16", nullptr),             // no gateway
      route("10.2.0.0/16", ""),                  // an empty gateway text
  };
  const auto a = device({"192.0.2.10/24", "2001:db8:1::10/64"});
  const auto b = device({"203.0.113.5/28"});
  auto onA = RoutesOnLink(a, routes);
  ASSERT_EQ(onA.size(), 2u);
  EXPECT_EQ(PrefixText(onA[0]), "198.51.100.0/24");
  EXPECT_EQ(PrefixText(onA[1]), "2001:db8:9::/48");
  auto onB = RoutesOnLink(b, routes);
  ASSERT_EQ(onB.size(), 1u);
  EXPECT_EQ(GatewayText(onB[0]), "203.0.113.1");
  // A device with no prefixes carries no route.
  EXPECT_TRUE(RoutesOnLink(device({}), routes).empty());

  // The input order is kept: first the route whose gateway no device reaches, then the three
  // without a prefix or gateway.
  auto skipped = RoutesOnNoDevice({a, b}, routes);
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_EQ(PrefixText(skipped[0].route), "10.0.0.0/8");
  EXPECT_EQ(skipped[0].reason, "gateway on no device's link");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(skipped[i].reason, "no gateway or prefix") << i;
  // skipped[2] is the route given no gateway, so its gateway text is empty.
  EXPECT_EQ(GatewayText(skipped[2].route), "");
  EXPECT_EQ(PrefixText(skipped[1].route), "");
}

// Two devices on one subnet each get the route, so RoutesOnNoDevice skips nothing.
TEST(LinkRoutes, SameGatewayOnTwoDevicesGoesOnBoth) {
  const std::vector<StaticRoute> routes = {route("198.51.100.0/24", "192.0.2.254")};
  EXPECT_EQ(RoutesOnLink(device({"192.0.2.10/24"}), routes).size(), 1u);
  EXPECT_EQ(RoutesOnLink(device({"192.0.2.11/24"}), routes).size(), 1u);
  EXPECT_TRUE(RoutesOnNoDevice({device({"192.0.2.10/24"})}, routes).empty());
}

}  // namespace
}  // namespace kavrin::links
