/*
 * Table-driven tests fix the text and JSON forms of the API's value types and records. The UUID,
 * IPNet, IP and MACAddress tables each put one input through a parse or unmarshal call. Each row
 * then checks either the text written back or the exact error message. The record tests build a
 * fully set Container with fullContainer and compare its JSON with kFullJSON byte for byte. They
 * then read kFullJSON back and expect an equal value, so the two must change together when a field
 * changes. Reading tests cover key matching, nulls, and a failed read leaving its output
 * untouched.
 */
#include "kavrin/api/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "kavrin/api/netaddr.hpp"
#include "kavrin/api/uuid.hpp"

namespace kavrin {
namespace {

// The canonical lower-case form. Every accepted spelling in the UUID table must parse back to it.
// It is also the Container id in fullContainer and kFullJSON.
const char* kId = "ffb72cb1-7600-43dc-90c3-fe6f93c81660";

// Gives ToJSON's text, or an empty string after a non-fatal failure. The calling test keeps
// running and reports both the encode error and the mismatch that follows.
template <typename T>
std::string jsonOf(const T& v) {
  auto r = ToJSON(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

// ---- UUID -----------------------------------------------------------------

struct UUIDCase {
  std::string in;
  std::string want;  // canonical text, or the failure text
  // Selects whether want is compared with String() of the parsed value or with the error message.
  bool ok;
  // Lets gtest name a failing case by its input text instead of a byte dump of the struct.
  friend void PrintTo(const UUIDCase& c, std::ostream* os) { *os << c.in; }
};

class UUIDParse : public ::testing::TestWithParam<UUIDCase> {};

TEST_P(UUIDParse, FormsAndFailures) {
  const auto& c = GetParam();
  // Parse is called directly, so these cases reach no JSON layer.
  auto r = UUID::Parse(c.in);
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->String(), c.want);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Upper case, braces, any single character on each end, 32 bare hex digits, and a "urn:uuid:"
// prefix in any letter case all yield kId. Lengths other than 32, 36, 38 and 45 fail with the
// length, e.g. "not-a-uuid" with 10. A right length with a misplaced hyphen or a non-hex digit
// fails with the format message. A 45-character text with a wrong first nine characters quotes
// them, escaping quotes, newlines, backslashes and non-text bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, UUIDParse,
    ::testing::Values(UUIDCase{kId, kId, true}, UUIDCase{"FFB72CB1-7600-43DC-90C3-FE6F93C81660", kId, true},
                      UUIDCase{"{FFB72CB1-7600-43DC-90C3-FE6F93C81660}", kId, true},
                      UUIDCase{"xffb72cb1-7600-43dc-90c3-fe6f93c81660y", kId, true},
                      UUIDCase{"ffb72cb1760043dc90c3fe6f93c81660", kId, true},
                      UUIDCase{"urn:uuid:ffb72cb1-7600-43dc-90c3-fe6f93c81660", kId, true},
                      UUIDCase{"URN:Uuid:ffb72cb1-7600-43dc-90c3-fe6f93c81660", kId, true},
                      UUIDCase{"abc", "invalid UUID length: 3", false},
                      UUIDCase{"", "invalid UUID length: 0", false},
                      UUIDCase{"not-a-uuid", "invalid UUID length: 10", false},
                      UUIDCase{"ffb72cb1-7600-43dc-90c3-fe6f93c8166", "invalid UUID length: 35", false},
                      UUIDCase{"ffb72cb1x7600-43dc-90c3-fe6f93c81660", "invalid UUID format", false},
                      UUIDCase{"ffb72cb1-7600-43dc-90c3-fe6f93c8166g", "invalid UUID format", false},
                      UUIDCase{"ffb72cb1760043dc90c3fe6f93c8166z", "invalid UUID format", false},
                      UUIDCase{"{ffb72cb1-7600-43dc-90c3_fe6f93c81660}", "invalid UUID format", false},
                      UUIDCase{"urn:uuix:ffb72cb1-7600-43dc-90c3-fe6f93c81660",
                               "invalid urn prefix: \"urn:uuix:\"", false},
                      UUIDCase{"ur\"\n\\uid:ffb72cb1-7600-43dc-90c3-fe6f93c81660",
                               "invalid urn prefix: \"ur\\\"\\n\\\\uid:\"", false},
                      UUIDCase{"urn:uui\xff\x01"
                               "ffb72cb1-7600-43dc-90c3-fe6f93c81660",
                               "invalid urn prefix: \"urn:uui\\xff\\x01\"", false}));

TEST(UUID, ZeroAndJSON) {
  // A default UUID is all zero bytes and still writes the full canonical text.
  UUID zero;
  EXPECT_EQ(zero.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(zero.MarshalJSON(), "\"00000000-0000-0000-0000-000000000000\"");

  UUID u;
  // UnmarshalJSON returns an error that is false on success, so ASSERT_FALSE means it was read.
  // The braced upper-case text then comes back canonical.
  ASSERT_FALSE(u.UnmarshalJSON("\"{FFB72CB1-7600-43DC-90C3-FE6F93C81660}\""));
  EXPECT_EQ(u.MarshalJSON(), std::string("\"") + kId + "\"");
  EXPECT_EQ(u.MarshalText(), kId);

  // Failures leave the value as it was.
  auto e = u.UnmarshalJSON("\"abc\"");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "invalid UUID length: 3");
  // "nope" fails on its length of 4. The check below shows u still holds kId after two failed
  // reads in a row.
  e = u.UnmarshalText("nope");
  ASSERT_TRUE(e);
  EXPECT_EQ(u.String(), kId);
  // "12" is valid JSON but not a string. The type check rejects it before any UUID text is read,
  // so only the message prefix is fixed.
  e = u.UnmarshalJSON("12");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("json: cannot unmarshal number"), std::string::npos) << e.Message();
  EXPECT_EQ(u.String(), kId);
}

TEST(UUID, NewIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID u = NewUUID();
    const auto& b = u.Bytes();
    // The high nibble of byte 6 holds the version (4). The top two bits of byte 8 hold the
    // variant, binary 10, which is 2.
    EXPECT_EQ(b[6] >> 4, 4) << u.String();
    EXPECT_EQ(b[8] >> 6, 2) << u.String();
    // Each new id must survive a round trip through its text.
    auto back = UUID::Parse(u.String());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, u);
    seen.insert(u.String());
  }
  // All 64 ids must be distinct.
  EXPECT_EQ(seen.size(), 64u);
}

// ---- IP, IPNet ------------------------------------------------------------

struct TextCase {
  std::string in;
  std::string want;  // the text written back, or the failure text
  bool ok;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.in; }
};

class IPNetParse : public ::testing::TestWithParam<TextCase> {};

TEST_P(IPNetParse, KeepsHostBits) {
  const auto& c = GetParam();
  IPNet n;
  // Quote wraps the input as a JSON string, so the JSON read path is the one tested.
  auto e = n.UnmarshalJSON(common::json::Quote(c.in));
  if (c.ok) {
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(n.MarshalJSON(), common::json::Quote(c.want));
  } else {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want);
  }
}

// A prefix of "024" is read as 24. IPv6 is written in lower-case compressed form. An IPv4-mapped
// address with /120 becomes plain IPv4 with 120 - 96 = 24. A missing, empty, signed, doubled or
// out-of-range prefix is refused. So are an octet with a leading zero, a zone suffix and empty
// text. Each failure message repeats the whole input.
INSTANTIATE_TEST_SUITE_P(
    Table, IPNetParse,
    ::testing::Values(TextCase{"192.168.1.10/24", "192.168.1.10/24", true},
                      TextCase{"0.0.0.0/0", "0.0.0.0/0", true}, TextCase{"10.0.0.1/024", "10.0.0.1/24", true},
                      TextCase{"2400::/64", "2400::/64", true},
                      TextCase{"2001:DB8:0:0:1:0:0:1/64", "2001:db8::1:0:0:1/64", true},
                      TextCase{"::ffff:1.2.3.4/120", "1.2.3.4/24", true},
                      TextCase{"::1/128", "::1/128", true},
                      TextCase{"192.168.1.10", "invalid CIDR address: 192.168.1.10", false},
                      TextCase{"1.2.3.4/33", "invalid CIDR address: 1.2.3.4/33", false},
                      TextCase{"1.2.3.4/", "invalid CIDR address: 1.2.3.4/", false},
                      TextCase{"1.2.3.4/+8", "invalid CIDR address: 1.2.3.4/+8", false},
                      TextCase{"1.2.3.4/8/8", "invalid CIDR address: 1.2.3.4/8/8", false},
                      TextCase{"01.2.3.4/8", "invalid CIDR address: 01.2.3.4/8", false},
                      TextCase{"::/129", "invalid CIDR address: ::/129", false},
                      TextCase{"fe80::1%eth0/64", "invalid CIDR address: fe80::1%eth0/64", false},
                      TextCase{"", "invalid CIDR address: ", false}));

TEST(IPNet, ContainsAndMasked) {
  auto n = IPNet::Parse("192.168.1.10/24");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->String(), "192.168.1.10/24");
  // Masked clears the host bits; String keeps them.
  EXPECT_EQ(n->Masked().String(), "192.168.1.0/24");
  EXPECT_EQ(n->PrefixLength(), 24);
  EXPECT_TRUE(n->Contains(*IP::Parse("192.168.1.200")));
  EXPECT_FALSE(n->Contains(*IP::Parse("192.168.2.1")));
  // An IPv6 address is never inside an IPv4 network.
  EXPECT_FALSE(n->Contains(*IP::Parse("2400::1")));
  auto v6 = IPNet::Parse("2400::5/64");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Masked().String(), "2400::/64");
  EXPECT_TRUE(v6->Contains(*IP::Parse("2400::ffff")));
}

class IPText : public ::testing::TestWithParam<TextCase> {};

// IP's own text form, the one StaticRoute gateways use.
TEST_P(IPText, GatewayForms) {
  const auto& c = GetParam();
  IP ip;
  auto e = ip.UnmarshalText(c.in);
  if (c.ok) {
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(ip.MarshalText(), c.want);
  } else {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want);
  }
}

// Empty text is accepted and written back empty. Mapped IPv4 comes back as IPv4, and leading zeros
// are dropped. In 2001:db8:0:0:1:0:0:1 the two zero runs are equally long, and only the first
// becomes "::". A single zero group, as in 1:0:1:1:1:1:1:1, stays "0". A prefix suffix is refused
// here.
INSTANTIATE_TEST_SUITE_P(
    Table, IPText,
    ::testing::Values(TextCase{"10.0.0.1", "10.0.0.1", true}, TextCase{"::ffff:10.0.0.1", "10.0.0.1", true},
                      TextCase{"", "", true},
                      TextCase{"2001:0DB8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1", true},
                      TextCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
                      TextCase{"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1", true}, TextCase{"::", "::", true},
                      TextCase{"fe80::", "fe80::", true}, TextCase{"nope", "invalid IP address: nope", false},
                      TextCase{"1.2.3.256", "invalid IP address: 1.2.3.256", false},
                      TextCase{"10.0.0.1/24", "invalid IP address: 10.0.0.1/24", false}));

// ---- MACAddress -----------------------------------------------------------

class MACParse : public ::testing::TestWithParam<TextCase> {};

TEST_P(MACParse, Forms) {
  const auto& c = GetParam();
  MACAddress m;
  auto e = m.UnmarshalJSON(common::json::Quote(c.in));
  if (c.ok) {
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(m.String(), c.want);
  } else {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want);
    // m starts empty, so this shows a failed read writes nothing into it.
    EXPECT_TRUE(m.Empty());
  }
}

// Hyphen, colon and dotted four-digit groups in any hex case are all written as lower-case colon
// pairs. Lengths of 6, 8 and 20 bytes are accepted, but 5 and 7 are refused, as are mixed
// separators. Empty text fails without the "address ...:" part.
INSTANTIATE_TEST_SUITE_P(
    Table, MACParse,
    ::testing::Values(TextCase{"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e", true},
                      TextCase{"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e", true},
                      TextCase{"001A.2b3c.4D5e", "00:1a:2b:3c:4d:5e", true},
                      TextCase{"00:11:22:33:44:55:66:77", "00:11:22:33:44:55:66:77", true},
                      TextCase{"00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13",
                               "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13", true},
                      TextCase{"zz", "address zz: invalid MAC address", false},
                      TextCase{"", "invalid MAC address", false},
                      TextCase{"00:1a:2b:3c:4d", "address 00:1a:2b:3c:4d: invalid MAC address", false},
                      TextCase{"00:1a-2b:3c:4d:5e", "address 00:1a-2b:3c:4d:5e: invalid MAC address", false},
                      TextCase{"00:1a:2b:3c:4d:5g", "address 00:1a:2b:3c:4d:5g: invalid MAC address", false},
                      TextCase{"00:1a:2b:3c:4d:5e:6f", "address 00:1a:2b:3c:4d:5e:6f: invalid MAC address",
                               false},
                      TextCase{"001a.2b3c-4d5e", "address 001a.2b3c-4d5e: invalid MAC address", false}));

// An empty MAC writes "", but reading "" fails, so an empty address does not survive a JSON round
// trip.
TEST(MACAddress, EmptyWritesEmptyTextThatReadingRefuses) {
  MACAddress m;
  EXPECT_EQ(m.MarshalJSON(), "\"\"");
  auto e = m.UnmarshalJSON(m.MarshalJSON());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "invalid MAC address");
}

// ---- records: writing -------------------------------------------------------

Container fullContainer() {
  Container c;
  c.Busybox = true;
  c.Day0cmd = {"/bin/sh", "-c", "echo hi"};
  // The keys are given out of order. kFullJSON expects them sorted by byte value, with upper-case
  // "Eth0" before "a".
  c.DeviceNameMap = {{"eth1", "e1"}, {"Eth0", "E0"}, {"a", "b"}};
  Device d;
  d.DeviceName = "eth0";
  d.EnableDhcp = true;
  d.Enabled = true;
  d.IpPrefixes = {*IPNet::Parse("192.168.1.10/24"), *IPNet::Parse("2400::1/64")};
  d.MacAddress = *MACAddress::Parse("00:1a:2b:3c:4d:5e");
  d.TargetName = "veth0";
  c.Devices = {d};
  c.Docker.Caps = {"NET_ADMIN"};
  // Must be written as 0.1, the shortest text that reads back as the same float.
  c.Docker.Cpus = 0.1f;
  c.Docker.Env = {"NAME={{.Id}}"};
  c.Docker.ExtraArgs = {"--x"};
  c.Docker.Id = "abc";
  c.Docker.Image = "nginx:latest";
  c.Docker.Memory = 2048;
  c.Docker.MiscArgs = {"--m"};
  c.Docker.Mounts = {"cfg:/cfg"};
  c.Docker.NameArgs = {"--hostname", "r1"};
  c.Docker.RunArgs = {"--rm"};
  c.Docker.Sha256 = std::string(64, 'a');
  c.Id = *UUID::Parse(kId);
  c.Labid = *UUID::Parse("00000000-0000-0000-0000-000000000001");
  c.Running = true;
  c.Shell = "/bin/sh";
  StaticRoute route;
  route.Gateway = *IP::Parse("10.0.0.1");
  route.Prefix = *IPNet::Parse("0.0.0.0/0");
  // The default route holds both values. The empty StaticRoute{} must be written as {}, with both
  // keys left out.
  c.StaticRoutes = {route, StaticRoute{}};
  c.UserId = 1000;
  // From kFullJSON: depth 24, height 768, width 1024.
  c.Vnc = VNC{24, 768, 1024};
  return c;
}

const char* kFullJSON =
    R"({"busybox":true,"day0cmd":["/bin/sh","-c","echo hi"],)"
    R"("device_name_map":{"Eth0":"E0","a":"b","eth1":"e1"},)"
    R"("devices":[{"device_name":"eth0","enable_dhcp":true,"enabled":true,)"
    R"("ip_prefixes":["192.168.1.10/24","2400::1/64"],"mac_address":"00:1a:2b:3c:4d:5e","target_name":"veth0"}],)"
    R"("docker":{"caps":["NET_ADMIN"],"cpus":0.1,"env":["NAME={{.Id}}"],"extra_args":["--x"],"id":"abc",)"
    R"("image":"nginx:latest","memory":2048,"misc_args":["--m"],"mounts":["cfg:/cfg"],)"
    R"("name_args":["--hostname","r1"],"run_args":["--rm"],)"
    R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
    R"("id":"ffb72cb1-7600-43dc-90c3-fe6f93c81660","labid":"00000000-0000-0000-0000-000000000001",)"
    R"("running":true,"shell":"/bin/sh",)"
    R"("static_routes":[{"gateway":"10.0.0.1","prefix":"0.0.0.0/0"},{}],)"
    R"("user_id":1000,"vnc":{"depth":24,"height":768,"width":1024}})";

// Any change to field names, order, omission or number format shows up here as a byte difference.
TEST(Container, WritesEveryKeyInFieldOrder) { EXPECT_EQ(jsonOf(fullContainer()), kFullJSON); }

TEST(Container, LeavesOutEmptyFields) {
  Container c;
  // A default Container writes only busybox, the docker cpus/image/memory trio and both zero ids.
  // All other empty or unset fields are left out.
  EXPECT_EQ(jsonOf(c),
            R"({"busybox":false,"docker":{"cpus":0,"image":"","memory":0},)"
            R"("id":"00000000-0000-0000-0000-000000000000","labid":"00000000-0000-0000-0000-000000000000"})");
  // user_id 0 is written; absent is not. running only when true.
  c.UserId = 0;
  // An optional set to 0 is still written.
  EXPECT_NE(jsonOf(c).find(R"("user_id":0)"), std::string::npos);
  // Once reset, the key disappears.
  c.UserId.reset();
  EXPECT_EQ(jsonOf(c).find("user_id"), std::string::npos);
  // Running is false by default and so is absent.
  EXPECT_EQ(jsonOf(c).find("running"), std::string::npos);
}

TEST(Container, EscapesMarkupInTexts) {
  Container c;
  c.Shell = "a<b>&c";
  EXPECT_NE(jsonOf(c).find(R"("shell":"a\u003cb\u003e\u0026c")"), std::string::npos) << jsonOf(c);
}

struct DockerCase {
  Docker d;
  std::string want;
};

class DockerWrite : public ::testing::TestWithParam<DockerCase> {};

TEST_P(DockerWrite, Form) { EXPECT_EQ(jsonOf(GetParam().d), GetParam().want); }

// id and sha default to empty, so those keys are left out unless a case passes them.
Docker docker(float cpus, int64_t memory, std::string id = {}, std::string sha = {}) {
  Docker d;
  d.Cpus = cpus;
  d.Memory = memory;
  d.Image = "nginx:latest";
  d.Id = std::move(id);
  d.Sha256 = std::move(sha);
  return d;
}

// Floats are written in the shortest form that reads back as the same float. 1/3 gives 0.33333334,
// and 2 has no fraction. A negative memory is written as is. id and sha256 appear only when
// non-empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DockerWrite,
    ::testing::Values(
        DockerCase{docker(1.5f, 2048), R"({"cpus":1.5,"image":"nginx:latest","memory":2048})"},
        DockerCase{docker(0.1f, 1), R"({"cpus":0.1,"image":"nginx:latest","memory":1})"},
        DockerCase{docker(1.0f / 3, 1), R"({"cpus":0.33333334,"image":"nginx:latest","memory":1})"},
        DockerCase{docker(2, -1, "c0ffee", "0123"),
                   R"({"cpus":2,"id":"c0ffee","image":"nginx:latest","memory":-1,"sha256":"0123"})"}));

TEST(Stats, RunningOnlyWhenTrueAndIdBetweenDiskWrittenAndMem) {
  // Aggregate order: cpu, disk_read, disk_usage, disk_written, mem, mem_limit, running.
  Stats s{12.5, 1, 2, 3, 4, 5, false};
  EXPECT_EQ(jsonOf(s), R"({"cpu":12.5,"disk_read":1,"disk_usage":2,"disk_written":3,"mem":4,"mem_limit":5})");
  s.Running = true;
  // From adds an id, which is written between disk_written and mem.
  auto with = StatsWithId::From(s, *UUID::Parse(kId));
  EXPECT_EQ(jsonOf(with),
            R"({"cpu":12.5,"disk_read":1,"disk_usage":2,"disk_written":3,)"
            R"("id":"ffb72cb1-7600-43dc-90c3-fe6f93c81660","mem":4,"mem_limit":5,"running":true})");
  s.Cpu = 18446744073709551615.0;
  s.DiskRead = 18446744073709551615ull;
  // The largest uint64 is written in full digits, not in float notation.
  EXPECT_NE(jsonOf(s).find(R"("disk_read":18446744073709551615)"), std::string::npos);
}

TEST(Stats, NaNCannotBeEncoded) {
  Stats s;
  // NaN has no JSON form, so encoding fails instead of writing something.
  s.Cpu = std::nan("");
  auto r = ToJSON(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
}

TEST(ErrorRecord, Form) {
  EXPECT_EQ(jsonOf(Error{10, "container not found"}), R"({"code":10,"message":"container not found"})");
}

// ---- records: reading -------------------------------------------------------

TEST(Container, ReadsBackWhatItWrites) {
  Container c;
  // The full record is read and must equal the one that produced it, and writing it again gives
  // the same bytes.
  ASSERT_FALSE(FromJSON(kFullJSON, c));
  EXPECT_EQ(c, fullContainer());
  EXPECT_EQ(jsonOf(c), kFullJSON);
}

TEST(Container, ReadingRules) {
  Container c;
  // The exact key "shell" beats "Shell", and unknown keys are skipped. A null leaves a plain field
  // at zero, an optional empty and a UUID zero.
  auto e = FromJSON(R"({"BUSYBOX":true,"Shell":"/bin/ash","shell":"/bin/sh","unknown":[1,2],)"
                    R"("user_id":0,"docker":{"CPUS":1.5,"memory":null},"vnc":null,"labid":null})",
                    c);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(c.Busybox);             // letter-case fallback
  EXPECT_EQ(c.Shell, "/bin/sh");      // the exact key wins
  ASSERT_TRUE(c.UserId.has_value());  // 0 is present
  EXPECT_EQ(*c.UserId, 0);
  EXPECT_FLOAT_EQ(c.Docker.Cpus, 1.5f);
  EXPECT_EQ(c.Docker.Memory, 0);
  EXPECT_FALSE(c.Vnc.has_value());
  EXPECT_TRUE(c.Labid.IsZero());
}

TEST(Container, GatewayEmptyTextIsAnEmptyAddress) {
  Container c;
  // An empty gateway text reads as a present but Empty IP. It writes back as "gateway":"", unlike
  // the absent gateway of StaticRoute{}, which writes no key.
  ASSERT_FALSE(FromJSON(R"({"static_routes":[{"gateway":"","prefix":"10.1.2.3/8"}]})", c));
  ASSERT_EQ(c.StaticRoutes.size(), 1u);
  ASSERT_TRUE(c.StaticRoutes[0].Gateway.has_value());
  EXPECT_TRUE(c.StaticRoutes[0].Gateway->Empty());
  EXPECT_EQ(jsonOf(c.StaticRoutes[0]), R"({"gateway":"","prefix":"10.1.2.3/8"})");
}

struct ReadFailure {
  std::string json;
  std::string want;
};

class ContainerReadFailure : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ContainerReadFailure, EndsTheWholeReadAndKeepsTheOutput) {
  // c starts full. The check below shows no field was partly overwritten, not even busybox, which
  // comes before the bad labid in one case.
  Container c = fullContainer();
  auto e = FromJSON(GetParam().json, c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), GetParam().want);
  EXPECT_EQ(c, fullContainer());
}

// Messages name the dotted path of the field and the wanted type, e.g. docker.memory of type
// int64. A number's value is given only for some of them. A top-level mismatch says "value of
// type" instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ContainerReadFailure,
    ::testing::Values(
        ReadFailure{R"({"id":"abc"})", "invalid UUID length: 3"},
        ReadFailure{R"({"busybox":true,"labid":"urn:uuix:ffb72cb1-7600-43dc-90c3-fe6f93c81660"})",
                    "invalid urn prefix: \"urn:uuix:\""},
        ReadFailure{R"({"devices":[{"mac_address":"zz"}]})", "address zz: invalid MAC address"},
        ReadFailure{R"({"devices":[{"mac_address":"00:1a:2b:3c:4d:5e","ip_prefixes":["10.0.0.1"]}]})",
                    "invalid CIDR address: 10.0.0.1"},
        ReadFailure{R"({"static_routes":[{"gateway":"nope"}]})", "invalid IP address: nope"},
        ReadFailure{R"({"docker":{"memory":1.5}})",
                    "json: cannot unmarshal number 1.5 into field docker.memory of type int64"},
        ReadFailure{R"({"vnc":{"depth":"24"}})",
                    "json: cannot unmarshal string into field vnc.depth of type int64"},
        ReadFailure{R"({"id":5})", "json: cannot unmarshal number into field id of type api.UUID"},
        ReadFailure{R"({"devices":{}})",
                    "json: cannot unmarshal object into field devices of type []api.Device"},
        ReadFailure{R"([])", "json: cannot unmarshal array into value of type api.Container"}));

TEST(Stats, ReadsWithAndWithoutRunning) {
  StatsWithId s;
  ASSERT_FALSE(FromJSON(R"({"cpu":1.25,"disk_read":1,"disk_usage":2,"disk_written":3,)"
                        R"("id":"ffb72cb1-7600-43dc-90c3-fe6f93c81660","mem":4,"mem_limit":5})",
                        s));
  // A missing running key reads as false.
  EXPECT_EQ(s, (StatsWithId{1.25, 1, 2, 3, *UUID::Parse(kId), 4, 5, false}));
  // A negative number is refused for an unsigned field, with its value in the message.
  auto e = FromJSON(R"({"mem":-1})", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "json: cannot unmarshal number -1 into field mem of type uint64");
}

// The env templates reach fields by these names.
TEST(Container, FieldNamesInOrder) {
  Container c;
  std::vector<std::string> names;
  // VisitFields calls the visitor once per field, in declaration order, with the field's name in
  // FieldInfo.
  VisitFields(c, [&](const FieldInfo& f, auto&) { names.emplace_back(f.Name); });
  EXPECT_EQ(names, (std::vector<std::string>{"Busybox", "Day0cmd", "DeviceNameMap", "Devices", "Docker", "Id",
                                             "Labid", "Running", "Shell", "StaticRoutes", "UserId", "Vnc"}));
}

}  // namespace
}  // namespace kavrin
