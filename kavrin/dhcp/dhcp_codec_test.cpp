// The DHCP wire forms over byte fixtures: options, messages, IP/UDP headers,
// the lease and the resolver text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/dhcp/dhcp_testing.hpp"

namespace kavrin::dhcp {
namespace {

using testing::FromServer;
using testing::Hex;
using testing::HexText;
using testing::kClientMac;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An OFFER from 192.0.2.1 as the wire carries it, IP and UDP headers
// included, checksums computed apart from the code under test: yiaddr
// 192.0.2.10, lease 300 s, mask /24, router 192.0.2.1, name servers
// 192.0.2.53 and 198.51.100.53, domain "example.org" and the search list of
// RFC 3397's example ("eng.apple.com", then "marketing" and a pointer to
// "apple.com").
const Bytes kOfferDatagram = Hex(
    "4510015c123400004011a54cc0000201ffffffff004300440148966602010600"
    "123456780000800000000000c000020ac0000201000000000200000000010000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000638253633501023604c000020133040000012c0104ffffff"
    "000304c00002010608c0000235c63364350f0b6578616d706c652e6f7267771b"
    "03656e67056170706c6503636f6d00096d61726b6574696e67c004ff");

// Runs the fixture through the whole receive path: UnwrapUdp for kClientPort, Decode of the
// payload, VerifyReplyHeader with the fixture's xid and MAC (nullopt means accepted), then
// NetworkConfigFromAck. The last step works on an OFFER because NetworkConfigFromAck never reads
// the message type. The second search name shows the compression pointer expanded to its full
// suffix.
TEST(DhcpPacket, FixtureOfferUnwrapsAndDecodes) {
  auto udp = UnwrapUdp(kOfferDatagram, kClientPort);
  ASSERT_TRUE(udp.value) << udp.reason;
  EXPECT_EQ(udp.value->src, (Ip4{192, 0, 2, 1}));
  EXPECT_EQ(udp.value->sport, kServerPort);
  auto m = Decode(udp.value->payload);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->op, kOpReply);
  EXPECT_EQ(m->xid, 0x12345678u);
  EXPECT_EQ(m->flags, kFlagBroadcast);
  EXPECT_EQ(m->yiaddr, (Ip4{192, 0, 2, 10}));
  EXPECT_EQ(m->Type(), MessageType::Offer);
  EXPECT_EQ(DecodeAddress(m->Option(kOptionServerIdentifier)), (Ip4{192, 0, 2, 1}));
  EXPECT_EQ(VerifyReplyHeader(*m, 0x12345678, kClientMac), std::nullopt);

  auto c = NetworkConfigFromAck(*m);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->String(),
            "{addresses:[192.0.2.10/24] routers:[192.0.2.1] nameservers:[192.0.2.53 198.51.100.53] "
            "search:[eng.apple.com marketing.apple.com]}");
}

TEST(DhcpPacket, DiscoverBytes) {
  auto wire = WrapUdp(Encode(MakeDiscover(0x12345678, kClientMac)), kUnspecified, kClientPort, kBroadcast,
                      kServerPort);
  // The size traced: the option area is the 4-byte cookie, 53 (3 bytes), 55 with four codes (6
  // bytes) and the end byte, 14 bytes in all. 236 + 14 = 250 is below kPaddedSize, so Encode pads
  // the payload to 300, and the 20-byte IPv4 and 8-byte UDP headers make 328.
  ASSERT_EQ(wire.size(), 328u);
  // IPv4 and UDP headers with their checksums, as computed apart.
  EXPECT_EQ(HexText(ByteView(wire).first(28)), "4500014800000000401179a600000000ffffffff0044004301341024");
  auto payload = ByteView(wire).subspan(28);
  EXPECT_EQ(HexText(payload.first(12)), "010106001234567800008000");  // request, Ethernet, xid, broadcast
  EXPECT_EQ(HexText(payload.subspan(28, 6)), "020000000001");          // chaddr
  // Cookie, 53 DISCOVER, 55 asking for 1, 3, 15, 6, end; then only padding.
  EXPECT_EQ(HexText(payload.subspan(236, 14)), "63825363350101370401030f06ff");
  // Encode's padding from byte 250 up to 300 must be zeros; the failing index is printed.
  for (size_t i = 250; i < payload.size(); ++i) ASSERT_EQ(payload[i], 0) << i;
}

// The REQUEST must put the offer's yiaddr in option 50 and copy the offer's option 54. The 26
// bytes from offset 236 are the cookie (4), 50 (6), 53 (3), 54 (6), 55 (6) and end (1).
TEST(DhcpPacket, RequestNamesTheOfferAndItsServer) {
  auto offer = Decode(UnwrapUdp(kOfferDatagram, kClientPort).value->payload);
  ASSERT_TRUE(offer);
  auto wire = Encode(MakeRequest(0x12345678, kClientMac, *offer));
  auto m = Decode(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->op, kOpRequest);
  EXPECT_EQ(m->Type(), MessageType::Request);
  EXPECT_EQ(m->ciaddr, kUnspecified);
  EXPECT_EQ(m->flags, kFlagBroadcast);
  EXPECT_EQ(HexText(m->Option(kOptionRequestedAddress)), "c000020a");
  EXPECT_EQ(HexText(m->Option(kOptionServerIdentifier)), "c0000201");
  EXPECT_EQ(HexText(m->Option(kOptionParameterRequestList)), "01030f06");
  // Options in code order: 50, 53, 54, 55, end.
  EXPECT_EQ(HexText(ByteView(wire).subspan(236, 26)), "638253633204c000020a3501033604c0000201370401030f06ff");
}

TEST(DhcpPacket, RejectionsEachWithItsReason) {
  auto good = kOfferDatagram;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* reason;
    // Only the port case changes this, asking for 67 while leaving the bytes alone, so the
    // datagram's destination port no longer matches.
    uint16_t port = kClientPort;
  };
  const std::vector<Case> cases = {
      {"short", [](Bytes& b) { b.resize(19); }, "shorter than an IPv4 header"},
      {"version", [](Bytes& b) { b[0] = 0x65; }, "not IPv4"},
      {"header length", [](Bytes& b) { b[0] = 0x44; }, "bad IPv4 header length"},
      {"total length", [](Bytes& b) { b[2] = 0x0f; }, "bad IPv4 total length"},
      {"protocol", [](Bytes& b) { b[9] = 6; }, "not UDP"},
      {"fragment", [](Bytes& b) { b[6] = 0x20; }, "a fragment"},
      {"header checksum", [](Bytes& b) { b[8] = 63; }, "bad IPv4 header checksum"},
      {"port", [](Bytes&) {}, "another destination port", 67},
      {"udp length", [](Bytes& b) { b[24] = 0x0f; }, "bad UDP length"},
      {"udp checksum", [](Bytes& b) { b[100] ^= 1; }, "bad UDP checksum"},
  };
  // Every case starts from a fresh copy of the good datagram, so the changes do not pile up, and
  // the expected text is UnwrapUdp's exact reason.
  for (const auto& c : cases) {
    auto b = good;
    c.change(b);
    auto r = UnwrapUdp(b, c.port);
    EXPECT_FALSE(r.value) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  // Bytes after the IPv4 total length (Ethernet padding) are dropped.
  auto padded = good;
  // Six extra bytes past the IPv4 total length must not make the datagram fail.
  padded.resize(padded.size() + 6, 0xee);
  EXPECT_TRUE(UnwrapUdp(padded, kClientPort).value);
  // A partial checksum of a local sender is not tested; no checksum at all
  // (zero) is allowed in UDP.
  auto partial = good;
  partial[100] ^= 1;
  // With the third argument false, the same flipped byte that gave "bad UDP checksum" above is
  // accepted.
  EXPECT_TRUE(UnwrapUdp(partial, kClientPort, false).value);
  auto none = good;
  // Bytes 26 and 27 are the UDP checksum field: the 20-byte IPv4 header, then offset 6 of the UDP
  // header.
  none[26] = none[27] = 0;
  EXPECT_TRUE(UnwrapUdp(none, kClientPort).value);
}

// Decode prefixes the options error with "dhcp message: ", so the last check matches only the tail
// of the message.
TEST(DhcpMessage, DecodeRefusals) {
  auto payload = Bytes(UnwrapUdp(kOfferDatagram, kClientPort).value->payload.begin(),
                       UnwrapUdp(kOfferDatagram, kClientPort).value->payload.end());
  // 239 bytes is one short of kMinimumSize, so the cookie is never read.
  EXPECT_THAT(Decode(ByteView(payload).first(239)).error().Message(), HasSubstr("fewer than 240"));
  auto cookie = payload;
  // Byte 236 is the first byte of the cookie.
  cookie[236] = 98;
  EXPECT_EQ(Decode(cookie).error().Message(), "dhcp message: no magic cookie");
  auto cut = payload;
  cut.resize(cut.size() - 3);  // inside the search list, no end option
  EXPECT_THAT(Decode(cut).error().Message(), HasSubstr("option 119 of 27 bytes runs past the end"));
}

// Every case starts from the decoded fixture, which passes, and changes one field; the expected
// value is VerifyReplyHeader's exact reason or nullopt. A two-byte option 53 gives the same reason
// as a missing one, because Type() accepts only a one-byte value.
TEST(DhcpMessage, ReplyHeaderChecks) {
  auto good = *Decode(UnwrapUdp(kOfferDatagram, kClientPort).value->payload);
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"good", [](Message&) {}, std::nullopt},
      {"request", [](Message& m) { m.op = kOpRequest; }, "not a reply (op 1)"},
      {"hardware", [](Message& m) { m.hlen = 8; }, "hardware type 1 length 8"},
      {"xid", [](Message& m) { m.xid = 0x12345679; }, "transaction id of another exchange"},
      {"chaddr", [](Message& m) { m.chaddr[5] = 2; }, "hardware address of another client"},
      {"no type", [](Message& m) { m.options.erase(kOptionMessageType); }, "no message type"},
      {"type too long", [](Message& m) { m.options[kOptionMessageType] = {2, 2}; }, "no message type"},
  };
  for (const auto& c : cases) {
    auto m = good;
    c.change(m);
    EXPECT_EQ(VerifyReplyHeader(m, 0x12345678, kClientMac), c.reason) << c.name;
  }
}

// The expected "abcde" and a map of one entry show that the two option 15 pieces are joined and
// that the option after the end byte is not read.
TEST(DhcpOptions, AreaParsing) {
  // Pads, a repeated option joined (RFC 3396), nothing read after the end.
  auto o = ParseOptions(Hex("00 00 0f 03 616263 00 0f 02 6465 ff 0f 01 7a"));
  ASSERT_TRUE(o);
  EXPECT_EQ(DecodeText((*o)[15]), "abcde");
  EXPECT_EQ(o->size(), 1u);
  // An area without an end option is read to its end.
  EXPECT_TRUE(ParseOptions(Hex("3501 05")));
  // A code byte with no length byte after it is refused, and the message names the code.
  EXPECT_EQ(ParseOptions(Hex("35")).error().Message(), "malformed options: option 53 has no length");

  // Long values are split into pieces of 255 bytes and read back whole.
  Bytes big(600, 'a');
  Bytes area;
  AppendOption(area, kOptionDomainSearch, big);
  // 600 bytes need three pieces (255, 255 and 90), each with its own code and length byte: 600 + 3
  // * 2 = 606.
  EXPECT_EQ(area.size(), 600u + 3 * 2);
  auto back = ParseOptions(area);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[kOptionDomainSearch], big);
  // A trailing zero byte is not kept in the text, as the expected value shows.
  EXPECT_EQ(DecodeText(Hex("6578616d706c652e6f726700")), "example.org");
  // Six bytes are not a multiple of four, and they give an empty list rather than one address.
  EXPECT_TRUE(DecodeAddressList(Hex("c0000201 c000")).empty());
}

// Each case is an option 119 value with either the expected names or the exact error; the offset
// in the error is where the bad pointer, label or name starts.
TEST(DhcpOptions, DomainSearchWithCompression) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<std::string> names;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"rfc 3397 example", "03656e67056170706c6503636f6d00 096d61726b6574696e67c004",
       {"eng.apple.com", "marketing.apple.com"}, nullptr},
      {"pointer to a pointer",
       "03636f6d00 076578616d706c65c000 0377777703617069c005",
       {"com", "example.com", "www.api.example.com"}, nullptr},
      {"empty list", "", {}, nullptr},
      {"root name", "00", {""}, nullptr},
      {"forward pointer", "c002 03636f6d00", {}, "search list: pointer at 0 does not point back"},
      {"pointer to itself", "03636f6d00 c005", {}, "search list: pointer at 5 does not point back"},
      // 0: "a" then a pointer back to 0 would loop for ever.
      {"loop", "0161c000", {}, "search list: pointer at 2 does not point back"},
      {"label past the end", "0561626300", {}, "search list: label at 0 runs past the end"},
      {"no end", "03636f6d", {}, "search list: name at 0 runs past the end"},
      {"cut pointer", "03636f6d00c0", {}, "search list: pointer at 5 runs past the end"},
      {"reserved label type", "4161", {}, "search list: reserved label type at 0"},
  };
  for (const auto& c : cases) {
    auto got = DecodeDomainSearch(Hex(c.hex));
    if (c.error) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.names) << c.name;
    }
  }
  // A label of 64 bytes, and a name of more than 255 made by pointers.
  Bytes label64 = {64};
  label64.insert(label64.end(), 64, 'a');
  label64.push_back(0);
  EXPECT_EQ(DecodeDomainSearch(label64).error().Message(), "search list: reserved label type at 0");
  Bytes longName;
  // Five labels of 60 bytes take 5 * 61 + 1 = 306 bytes, past the 255-byte name limit.
  for (int i = 0; i < 5; ++i) {
    longName.push_back(60);
    longName.insert(longName.end(), 60, 'b');
  }
  longName.push_back(0);
  EXPECT_THAT(DecodeDomainSearch(longName).error().Message(), HasSubstr("longer than 255 bytes"));
  EXPECT_EQ(*DecodeDomainSearch(EncodeDomainSearch({"a.example", "b.example"})),
            (std::vector<std::string>{"a.example", "b.example"}));
}

Message ack(Options options, Ip4 yiaddr = {192, 0, 2, 10}) {
  Message m;
  m.op = kOpReply;
  m.yiaddr = yiaddr;
  m.options = std::move(options);
  m.options[kOptionMessageType] = {5};
  return m;
}

// The search cases trace the choice in NetworkConfigFromAck. A decodable option 119 is used and an
// undecodable one falls back to option 15. Names that fail PlainDomainName are dropped after the
// choice, so a bad option 15 leaves search empty.
TEST(DhcpLease, ConfigurationFromTheAck) {
  const Bytes mask24 = Hex("ffffff00");
  struct Case {
    const char* name;
    Message ack;
    const char* config;  // String(), or the error
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"address and mask only", ack({{kOptionSubnetMask, mask24}}),
       "{addresses:[192.0.2.10/24] routers:[] nameservers:[] search:[]}"},
      {"no address", ack({{kOptionSubnetMask, mask24}}, {0, 0, 0, 0}), "lease without address", false},
      {"no mask", ack({{kOptionRouter, Hex("c0000201")}}), "lease without subnet mask", false},
      {"short mask", ack({{kOptionSubnetMask, Hex("ffffff")}}), "lease without subnet mask", false},
      {"holes in the mask", ack({{kOptionSubnetMask, Hex("ff00ff00")}}),
       "lease with invalid subnet mask 255.0.255.0", false},
      {"host mask", ack({{kOptionSubnetMask, Hex("ffffffff")}}),
       "{addresses:[192.0.2.10/32] routers:[] nameservers:[] search:[]}"},
      {"two routers", ack({{kOptionSubnetMask, mask24}, {kOptionRouter, Hex("c0000201c0000202")}}),
       "{addresses:[192.0.2.10/24] routers:[192.0.2.1 192.0.2.2] nameservers:[] search:[]}"},
      {"domain name alone",
       ack({{kOptionSubnetMask, mask24}, {kOptionDomainName, Hex("6578616d706c652e6f7267")}}),
       "{addresses:[192.0.2.10/24] routers:[] nameservers:[] search:[example.org]}"},
      {"search list wins over domain name",
       ack({{kOptionSubnetMask, mask24},
            {kOptionDomainName, Hex("6578616d706c652e6f7267")},
            {kOptionDomainSearch, EncodeDomainSearch({"a.test", "b.test"})}}),
       "{addresses:[192.0.2.10/24] routers:[] nameservers:[] search:[a.test b.test]}"},
      {"malformed search list: domain name",
       ack({{kOptionSubnetMask, mask24},
            {kOptionDomainName, Hex("6578616d706c652e6f7267")},
            {kOptionDomainSearch, Hex("c000")}}),
       "{addresses:[192.0.2.10/24] routers:[] nameservers:[] search:[example.org]}"},
      // A line end or a blank in a name would write lines of the server's
      // choosing into the resolver file.
      {"unsafe names left out",
       ack({{kOptionSubnetMask, mask24},
            {kOptionDomainSearch,
             EncodeDomainSearch({"ok.test", "evil.test\nnameserver 203.0.113.66", "two words", "good-one.test"})}}),
       "{addresses:[192.0.2.10/24] routers:[] nameservers:[] search:[ok.test good-one.test]}"},
      {"unsafe domain name left out",
       ack({{kOptionSubnetMask, mask24}, {kOptionDomainName, Hex("612e74657374 0a 2362")}}),
       "{addresses:[192.0.2.10/24] routers:[] nameservers:[] search:[]}"},
  };
  // An ASSERT inside the loop stops the test at the first ok-case that fails.
  for (const auto& c : cases) {
    auto got = NetworkConfigFromAck(c.ack);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.config) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.config) << c.name;
    }
  }
}

TEST(DhcpLease, PlainDomainNames) {
  for (const char* ok : {"example.org", "example.org.", "a", "x_y-z.test", "A1.B2"}) {
    EXPECT_TRUE(PlainDomainName(ok)) << ok;
  }
  for (const char* bad : {"", ".", "a..b", ".a", "a b", "a\tb", "a\nb", "#x", "a;b", "a/b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(PlainDomainName(bad)) << bad;
  }
  EXPECT_TRUE(PlainDomainName(std::string(63, 'a') + ".b"));
  // A label may hold 63 bytes but not 64.
  EXPECT_FALSE(PlainDomainName(std::string(64, 'a') + ".b"));
  // The longest name is 10-byte chunks "abcdefghi." cut to 253 bytes: 25 chunks plus "abc", with
  // no final dot. Adding "x" makes 254 bytes, a length that only a final dot may reach.
  std::string longest;
  while (longest.size() < 253) longest += "abcdefghi.";
  longest.resize(253);
  EXPECT_TRUE(PlainDomainName(longest));
  EXPECT_FALSE(PlainDomainName(longest + "x"));
}

// The header appears only when there are name servers or search domains; routers never appear, and
// nameserver lines come before the search line.
TEST(DhcpLease, ResolverText) {
  NetworkConfig c;
  EXPECT_EQ(ResolverBlock(c), "");
  c.Routers = {{192, 0, 2, 1}};
  EXPECT_EQ(ResolverBlock(c), "") << "routers alone give no resolver text";
  c.NameServers = {{192, 0, 2, 53}, {198, 51, 100, 53}};
  EXPECT_EQ(ResolverBlock(c), "# written by kavrin\n\nnameserver 192.0.2.53\nnameserver 198.51.100.53\n");
  c.SearchDomains = {"a.test", "b.test"};
  EXPECT_EQ(ResolverBlock(c),
            "# written by kavrin\n\nnameserver 192.0.2.53\nnameserver 198.51.100.53\nsearch a.test b.test\n");
  c.NameServers.clear();
  EXPECT_EQ(ResolverBlock(c), "# written by kavrin\n\nsearch a.test b.test\n");
}

}  // namespace
}  // namespace kavrin::dhcp
