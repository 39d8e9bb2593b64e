// The handling of rtnetlink answers, over the scripted socket: what the
// kernel can answer, and what another process of the namespace may write
// to the socket's port.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <functional>
#include <limits>
#include <deque>
#include <string>

#include "kavrin/links/rtnl.hpp"

namespace kavrin::links {
namespace {

using Bytes = std::string;

void pad(Bytes& b) {
  while (b.size() % 4) b.push_back('\0');
}

Bytes attr(uint16_t type, const Bytes& payload) {
  Bytes b(4, '\0');
  uint16_t len = static_cast<uint16_t>(4 + payload.size());
  std::memcpy(&b[0], &len, 2);
  std::memcpy(&b[2], &type, 2);
  b += payload;
  pad(b);
  return b;
}

Bytes message(uint16_t type, uint16_t flags, uint32_t seq, const Bytes& body) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  Bytes b(reinterpret_cast<const char*>(&h), sizeof h);
  b += body;
  pad(b);
  return b;
}

// The link "lnk0a", index 3, up, a veth whose peer is index 7.
Bytes linkAnswer(uint32_t seq) {
  ifinfomsg ifi{};
  ifi.ifi_index = 3;
  ifi.ifi_flags = IFF_UP;
  Bytes body(reinterpret_cast<const char*>(&ifi), sizeof ifi);
  body += attr(IFLA_IFNAME, Bytes("lnk0a", 6));
  body += attr(IFLA_OPERSTATE, Bytes(1, static_cast<char>(IF_OPER_UP)));
  int peer = 7;
  body += attr(IFLA_LINK, Bytes(reinterpret_cast<const char*>(&peer), sizeof peer));
  body += attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, Bytes("veth", 5)));
  return message(RTM_NEWLINK, 0, seq, body);
}

Bytes errorAnswer(uint32_t seq, int err, const std::string& text) {
  Bytes body(sizeof(int), '\0');
  std::memcpy(&body[0], &err, sizeof err);
  nlmsghdr echoed{};
  echoed.nlmsg_len = NLMSG_HDRLEN;
  body += Bytes(reinterpret_cast<const char*>(&echoed), sizeof echoed);
  uint16_t flags = NLM_F_CAPPED;
  if (!text.empty()) {
    body += attr(NLMSGERR_ATTR_MSG, text + '\0');
    flags |= NLM_F_ACK_TLVS;
  }
  return message(NLMSG_ERROR, flags, seq, body);
}

// Answers each read with the next of `reads`, made for the request's
// sequence number; a read that begins with 1 comes from another process.
struct Script {
  std::deque<std::function<Bytes(uint32_t)>> reads;
  Rtnl::AnswerSource source() {
    return [this](uint32_t seq) -> std::optional<std::string> {
      if (reads.empty()) return std::nullopt;
      auto next = std::move(reads.front());
      reads.pop_front();
      return next(seq);
    };
  }
};

TEST(RtnlAnswers, LinkFromTheKernel) {
  Script s;
  s.reads = {[](uint32_t seq) { return linkAnswer(seq); }, [](uint32_t seq) { return errorAnswer(seq, 0, ""); }};
  auto rtnl = Rtnl::Scripted(s.source());
  ASSERT_TRUE(rtnl) << rtnl.error().Message();
  auto link = rtnl->LinkByName("lnk0a");
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(link->index, 3);
  EXPECT_EQ(link->name, "lnk0a");
  EXPECT_TRUE(link->isVeth());
  EXPECT_TRUE(link->adminUp());
  EXPECT_TRUE(link->operUp());
  EXPECT_EQ(link->peerIndex, 7);
}

TEST(RtnlAnswers, KernelErrorWithItsOwnMessage) {
  Script s;
  s.reads = {[](uint32_t seq) { return errorAnswer(seq, -EEXIST, "Address already assigned"); }};
  auto rtnl = Rtnl::Scripted(s.source());
  ASSERT_TRUE(rtnl);
  auto err = rtnl->AddAddress(3, *IPNet::Parse("192.0.2.10/24"));
  EXPECT_EQ(err.Message(), "add address 192.0.2.10/24: file exists (Address already assigned)");
}

// An IPv4 route of link 3 whose gateway attribute holds `gateway`.
Bytes routeAnswer(uint32_t seq, const Bytes& gateway) {
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = 24;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_type = RTN_UNICAST;
  Bytes body(reinterpret_cast<const char*>(&rtm), sizeof rtm);
  body += attr(RTA_DST, Bytes("\xc6\x33\x64\x00", 4));
  int oif = 3;
  body += attr(RTA_OIF, Bytes(reinterpret_cast<const char*>(&oif), sizeof oif));
  body += attr(RTA_GATEWAY, gateway);
  return message(RTM_NEWROUTE, NLM_F_MULTI, seq, body);
}

// Answers no kernel gives end as errors or odd texts, never as a fault
// (the sanitizer builds watch these): an errno of INT_MIN, a gateway
// shorter than its family's addresses.
TEST(RtnlAnswers, MalformedAnswersEndCleanly) {
  Script s;
  s.reads = {[](uint32_t seq) { return errorAnswer(seq, std::numeric_limits<int>::min(), ""); }};
  auto rtnl = Rtnl::Scripted(s.source());
  ASSERT_TRUE(rtnl);
  EXPECT_TRUE(rtnl->SetLinkUp(3, true));

  Script r;
  r.reads = {[](uint32_t seq) {
    return routeAnswer(seq, Bytes("\xc0\x00", 2)) + routeAnswer(seq, Bytes("\xc0\x00\x02\x01", 4)) +
           message(NLMSG_DONE, NLM_F_MULTI, seq, Bytes(4, '\0'));
  }};
  auto dump = Rtnl::Scripted(r.source());
  ASSERT_TRUE(dump);
  auto routes = dump->Routes4(3);
  ASSERT_TRUE(routes) << routes.error().Message();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].text, "{dst: 198.51.100.0/24 gw: ? oif: 3 table: main}");
  EXPECT_EQ((*routes)[1].text, "{dst: 198.51.100.0/24 gw: 192.0.2.1 oif: 3 table: main}");
}

// Another process with CAP_NET_ADMIN in the namespace (a node's root) can
// write to the socket's port: nothing it sends counts as the kernel's
// answer, neither a link nor an acknowledgement nor an error.
TEST(RtnlAnswers, WhatAnotherProcessWritesIsNoAnswer) {
  Script s;
  s.reads = {[](uint32_t seq) { return "\x01" + linkAnswer(seq); },
             [](uint32_t seq) { return "\x01" + errorAnswer(seq, -EPERM, "forged"); },
             [](uint32_t seq) { return errorAnswer(seq, 0, ""); }};
  auto rtnl = Rtnl::Scripted(s.source());
  ASSERT_TRUE(rtnl);
  auto link = rtnl->LinkByName("lnk0a");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "link lnk0a: no answer");
  EXPECT_TRUE(s.reads.empty());
}

}  // namespace
}  // namespace kavrin::links
