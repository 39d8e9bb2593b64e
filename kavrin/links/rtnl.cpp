#include "kavrin/links/rtnl.hpp"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/veth.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "common/text/errno_text.hpp"

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace kavrin::links {

namespace {

// One request and what came back for it.
struct Reply {
  uint32_t seq = 0;
  bool done = false;       // the acknowledgement, the error or the end of the dump arrived
  int err = 0;             // errno of the kernel's error answer; 0 after an acknowledgement
  std::string kernelText;  // the extended acknowledgement's message, if any
  std::function<void(nl_object*)> onObject;
};

// Reads the errno and the extended acknowledgement's message of an
// NLMSG_ERROR. The attributes follow the echoed request: only its header
// when the answer is capped (NLM_F_CAPPED), else all of it.
void readError(const nlmsghdr* h, Reply& r) {
  if (h->nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) return;
  const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
  // The kernel's error is a negative errno; INT_MIN has no positive form.
  r.err = e->error == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -e->error;
  if (e->error == 0 || !(h->nlmsg_flags & NLM_F_ACK_TLVS)) return;
  size_t off = NLMSG_HDRLEN + sizeof(int);
  off += (h->nlmsg_flags & NLM_F_CAPPED) ? sizeof(nlmsghdr) : NLMSG_ALIGN(e->msg.nlmsg_len);
  const auto* base = reinterpret_cast<const uint8_t*>(h);
  while (off + NLA_HDRLEN <= h->nlmsg_len) {
    nlattr a;
    std::memcpy(&a, base + off, sizeof a);
    if (a.nla_len < NLA_HDRLEN || off + a.nla_len > h->nlmsg_len) return;
    if ((a.nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG && a.nla_len > NLA_HDRLEN) {
      const char* s = reinterpret_cast<const char*>(base + off + NLA_HDRLEN);
      r.kernelText.assign(s, strnlen(s, a.nla_len - NLA_HDRLEN));
    }
    off += NLA_ALIGN(a.nla_len);
  }
}

int onMessageIn(nl_msg* msg, void* arg) {
  auto& r = *static_cast<Reply*>(arg);
  // Only the kernel (port 0) answers. Another process of the namespace with
  // CAP_NET_ADMIN (the root of the node whose namespace the socket works in)
  // can write to our port too: what it sends is no answer, and it must not
  // reach libnl's parsers, which trust the kernel's layouts.
  if (const sockaddr_nl* from = nlmsg_get_src(msg); from != nullptr && from->nl_pid != 0) return NL_SKIP;
  const nlmsghdr* h = nlmsg_hdr(msg);
  if (h->nlmsg_seq != r.seq) return NL_SKIP;  // left over from an earlier request
  if (h->nlmsg_type == NLMSG_ERROR) readError(h, r);
  if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) r.done = true;
  return NL_OK;
}

int onError(sockaddr_nl*, nlmsgerr*, void*) { return NL_STOP; }
int onAck(nl_msg*, void*) { return NL_STOP; }

void onParsed(nl_object* obj, void* arg) {
  auto& r = *static_cast<Reply*>(arg);
  if (r.onObject) r.onObject(obj);
}

uint16_t u16At(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls fn(type, payload, length) for each attribute of the `len` bytes at
// `p`, as far as they are well formed.
template <typename Fn>
void eachAttribute(const uint8_t* p, size_t len, Fn&& fn) {
  for (size_t off = 0; off + NLA_HDRLEN <= len;) {
    const uint16_t alen = u16At(p + off);
    if (alen < NLA_HDRLEN || alen > len - off) return;
    fn(static_cast<uint16_t>(u16At(p + off + 2) & NLA_TYPE_MASK), p + off + NLA_HDRLEN, size_t{alen} - NLA_HDRLEN);
    off += NLA_ALIGN(alen);
  }
}

// Layouts the kernel never sends that libnl-route (3.7) cannot take: a
// multipath nexthop of length 0 makes rtnl_route_parse loop for ever, an
// RTA_VIA shorter than its family field makes it copy -1 bytes, and a veth
// link with IFLA_INFO_XSTATS but no IFLA_INFO_DATA makes veth_parse read a
// null attribute. A message holding one is no answer of ours and is passed
// over before libnl parses it.
bool libnlCanParse(const nlmsghdr* h) {
  const auto* base = reinterpret_cast<const uint8_t*>(h);
  const size_t len = h->nlmsg_len;
  bool bad = false;
  const auto viaTooShort = [&](uint16_t t, const uint8_t*, size_t plen) { bad |= t == RTA_VIA && plen < 2; };
  switch (h->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_GETROUTE: {
      const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
      if (len < at) return true;
      eachAttribute(base + at, len - at, [&](uint16_t t, const uint8_t* p, size_t plen) {
        viaTooShort(t, p, plen);
        if (t != RTA_MULTIPATH) return;
        // The walk of rtnl_route_parse: while a whole nexthop header is
        // left and the hop fits, step by its aligned length. A step of 0
        // never ends; a step past the end wraps its count of bytes left.
        for (size_t off = 0; off + sizeof(rtnexthop) <= plen;) {
          const uint16_t hop = u16At(p + off);
          if (hop > plen - off) break;
          if (hop == 0 || static_cast<size_t>(RTNH_ALIGN(hop)) > plen - off) {
            bad = true;
            break;
          }
          if (hop > RTNH_LENGTH(0)) eachAttribute(p + off + RTNH_LENGTH(0), hop - RTNH_LENGTH(0), viaTooShort);
          off += RTNH_ALIGN(hop);
        }
      });
      break;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_GETLINK: {
      const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
      if (len < at) return true;
      eachAttribute(base + at, len - at, [&](uint16_t t, const uint8_t* p, size_t plen) {
        if (t != IFLA_LINKINFO) return;
        bool data = false, xstats = false;
        eachAttribute(p, plen, [&](uint16_t k, const uint8_t*, size_t) {
          data |= k == IFLA_INFO_DATA;
          xstats |= k == IFLA_INFO_XSTATS;
        });
        bad |= xstats && !data;
      });
      break;
    }
    default:
      break;
  }
  return !bad;
}

int onValid(nl_msg* msg, void* arg) {
  if (!libnlCanParse(nlmsg_hdr(msg))) return NL_SKIP;
  nl_msg_parse(msg, onParsed, arg);
  return NL_OK;
}

common::Error kernelError(const std::string& what, const Reply& r) {
  std::string text = what + ": " + common::text::ErrnoText(r.err);
  if (!r.kernelText.empty()) text += " (" + r.kernelText + ")";
  return common::Error::New(text);
}

common::Error libnlError(const std::string& what, int nlerr) {
  return common::Errorf("{}: {}", what, nl_geterror(nlerr));
}

// The answers of a Scripted socket: libnl's read and send hooks take no
// argument of ours, so the source of the request being read is found here,
// set by transact on the thread that reads.
struct ScriptedRead {
  const Rtnl::AnswerSource* source = nullptr;
  uint32_t seq = 0;
};
// An answer that begins with this byte comes from another process's port
// (kScriptedSender) instead of the kernel's; the byte is not part of it.
constexpr char kFromProcess = '\x01';
constexpr uint32_t kScriptedSender = 4242;
thread_local ScriptedRead scriptedRead;

int scriptedRecv(nl_sock*, sockaddr_nl* from, unsigned char** buf, ucred** creds) {
  auto answer = (*scriptedRead.source)(scriptedRead.seq);
  if (!answer) return -NLE_AGAIN;
  uint32_t sender = 0;
  if (!answer->empty() && answer->front() == kFromProcess) {
    answer->erase(0, 1);
    sender = kScriptedSender;
  }
  // Nothing read: libnl takes no buffer with it.
  if (answer->empty()) {
    *buf = nullptr;
    return 0;
  }
  *buf = static_cast<unsigned char*>(std::malloc(answer->size()));
  if (*buf == nullptr) return -NLE_NOMEM;
  std::memcpy(*buf, answer->data(), answer->size());
  if (creds != nullptr) *creds = nullptr;
  std::memset(from, 0, sizeof *from);
  from->nl_family = AF_NETLINK;
  from->nl_pid = sender;
  return static_cast<int>(answer->size());
}

int scriptedSend(nl_sock*, nl_msg* msg) { return static_cast<int>(nlmsg_hdr(msg)->nlmsg_len); }

// Sends `msg` (consumed) and reads the answers up to the acknowledgement,
// the error or the end of a dump. `answers` is a Scripted socket's source.
common::Error transact(nl_sock* sk, const Rtnl::AnswerSource* answers, nl_msg* msg, const std::string& what,
                       std::function<void(nl_object*)> onObject = nullptr) {
  std::unique_ptr<nl_msg, decltype(&nlmsg_free)> owned(msg, nlmsg_free);
  int n = nl_send_auto(sk, msg);
  if (n < 0) return libnlError(what, n);
  Reply r;
  r.seq = nlmsg_hdr(msg)->nlmsg_seq;
  r.onObject = std::move(onObject);
  std::unique_ptr<nl_cb, decltype(&nl_cb_put)> cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
  if (!cb) return common::Error::New(what + ": out of memory");
  nl_cb_set(cb.get(), NL_CB_MSG_IN, NL_CB_CUSTOM, onMessageIn, &r);
  nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, onValid, &r);
  nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, onAck, &r);
  nl_cb_err(cb.get(), NL_CB_CUSTOM, onError, &r);
  if (answers != nullptr) {
    nl_cb_overwrite_recv(cb.get(), scriptedRecv);
    scriptedRead = {answers, r.seq};
  }
  // nl_recvmsgs returns after each read that holds no multipart message,
  // so an answer and its acknowledgement, which come in two reads, need two.
  while (!r.done) {
    n = nl_recvmsgs(sk, cb.get());
    if (n < 0 && !r.done) return libnlError(what, n);
  }
  if (r.err != 0) return kernelError(what, r);
  return {};
}

// An nl_addr of `ip` with `prefix` bits; IPv4 in its 4-byte form.
std::unique_ptr<nl_addr, decltype(&nl_addr_put)> nlAddr(const IP& ip, int prefix) {
  auto b4 = ip.To4();
  const bool v4 = !b4.empty();
  const auto& bytes = v4 ? b4 : ip.Bytes();
  std::unique_ptr<nl_addr, decltype(&nl_addr_put)> a(nl_addr_build(v4 ? AF_INET : AF_INET6, bytes.data(), bytes.size()),
                                                     nl_addr_put);
  if (a) nl_addr_set_prefixlen(a.get(), prefix);
  return a;
}

std::string nlAddrText(nl_addr* a) {
  if (!a) return "";
  // nl_addr2str formats an IPv4 or IPv6 address from the bytes its family
  // needs, whatever the attribute held.
  const int family = nl_addr_get_family(a);
  const unsigned len = nl_addr_get_len(a);
  if ((family == AF_INET && len != 4) || (family == AF_INET6 && len != 16)) return "?";
  char buf[128];
  return nl_addr2str(a, buf, sizeof buf);
}

// "192.0.2.0/24"; a route without destination attribute is "0.0.0.0/0".
std::string destination4Text(nl_addr* dst) {
  std::string ip = "0.0.0.0";
  if (dst && nl_addr_get_len(dst) == 4) {
    char b[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, nl_addr_get_binary_addr(dst), b, sizeof b)) ip = b;
  }
  return ip + "/" + std::to_string(dst ? nl_addr_get_prefixlen(dst) : 0);
}

LinkInfo infoOf(rtnl_link* l) {
  LinkInfo i;
  i.index = rtnl_link_get_ifindex(l);
  if (const char* name = rtnl_link_get_name(l)) i.name = name;
  if (const char* kind = rtnl_link_get_type(l)) i.kind = kind;
  i.flags = rtnl_link_get_flags(l);
  i.operState = rtnl_link_get_operstate(l);
  i.peerIndex = rtnl_link_get_link(l);
  return i;
}

using LinkPtr = std::unique_ptr<rtnl_link, decltype(&rtnl_link_put)>;
LinkPtr newLink() { return LinkPtr(rtnl_link_alloc(), rtnl_link_put); }

common::Result<LinkInfo> getLink(nl_sock* sk, const Rtnl::AnswerSource* answers, int index, const std::string& name,
                                 const std::string& what) {
  nl_msg* msg = nullptr;
  int n = rtnl_link_build_get_request(index, name.empty() ? nullptr : name.c_str(), &msg);
  if (n < 0) return libnlError(what, n);
  std::optional<LinkInfo> found;
  auto err = transact(sk, answers, msg, what, [&](nl_object* obj) {
    if (std::strcmp(nl_object_get_type(obj), "route/link") == 0) found = infoOf(reinterpret_cast<rtnl_link*>(obj));
  });
  if (err) return err;
  if (!found) return common::Error::New(what + ": no answer");
  return *found;
}

}  // namespace

bool LinkInfo::adminUp() const { return (flags & IFF_UP) != 0; }
bool LinkInfo::operUp() const { return operState == IF_OPER_UP; }

void Rtnl::SockFree::operator()(nl_sock* s) const { nl_socket_free(s); }

Rtnl::~Rtnl() = default;

common::Result<Rtnl> Rtnl::Open() {
  Rtnl r;
  r.sock_.reset(nl_socket_alloc());
  if (!r.sock_) return common::Error::New("netlink socket: out of memory");
  if (int n = nl_connect(r.sock_.get(), NETLINK_ROUTE); n < 0) return libnlError("netlink socket", n);
  // Answers are matched to their request by sequence number above; libnl's
  // own check would count acknowledgements that dumps never send.
  nl_socket_disable_seq_check(r.sock_.get());
  const int fd = nl_socket_get_fd(r.sock_.get());
  int on = 1;
  // Both are optional: without them errors still carry their errno.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  return r;
}

common::Result<Rtnl> Rtnl::Scripted(AnswerSource answers) {
  Rtnl r;
  r.sock_.reset(nl_socket_alloc());
  if (!r.sock_) return common::Error::New("netlink socket: out of memory");
  nl_socket_disable_seq_check(r.sock_.get());
  std::unique_ptr<nl_cb, decltype(&nl_cb_put)> cb(nl_socket_get_cb(r.sock_.get()), nl_cb_put);
  nl_cb_overwrite_send(cb.get(), scriptedSend);
  r.answers_ = std::make_shared<AnswerSource>(std::move(answers));
  return r;
}

common::Result<LinkInfo> Rtnl::LinkByName(const std::string& name) {
  return getLink(sock_.get(), answers_.get(), 0, name, "link " + name);
}

common::Result<LinkInfo> Rtnl::LinkByIndex(int index) {
  return getLink(sock_.get(), answers_.get(), index, "", "link index " + std::to_string(index));
}

common::Error Rtnl::AddVethPair(const std::string& hostName, const std::string& peerName, const MACAddress& peerMac,
                                int peerNsFd) {
  const std::string what = "veth " + hostName + " peer " + peerName;
  std::unique_ptr<rtnl_link, decltype(&rtnl_link_veth_release)> link(rtnl_link_veth_alloc(), rtnl_link_veth_release);
  if (!link) return common::Error::New(what + ": out of memory");
  rtnl_link_set_name(link.get(), hostName.c_str());
  rtnl_link* peer = rtnl_link_veth_get_peer(link.get());
  rtnl_link_set_name(peer, peerName.c_str());
  if (!peerMac.Empty()) {
    std::unique_ptr<nl_addr, decltype(&nl_addr_put)> mac(
        nl_addr_build(AF_LLC, peerMac.Bytes().data(), peerMac.Bytes().size()), nl_addr_put);
    rtnl_link_set_addr(peer, mac.get());
  }
  rtnl_link_set_ns_fd(peer, peerNsFd);
  rtnl_link_put(peer);
  nl_msg* msg = nullptr;
  if (int n = rtnl_link_build_add_request(link.get(), NLM_F_CREATE | NLM_F_EXCL, &msg); n < 0) {
    return libnlError(what, n);
  }
  return transact(sock_.get(), answers_.get(), msg, what);
}

common::Error Rtnl::DeleteLink(int index) {
  auto link = newLink();
  rtnl_link_set_ifindex(link.get(), index);
  nl_msg* msg = nullptr;
  const std::string what = "delete link index " + std::to_string(index);
  if (int n = rtnl_link_build_delete_request(link.get(), &msg); n < 0) return libnlError(what, n);
  return transact(sock_.get(), answers_.get(), msg, what);
}

common::Error Rtnl::SetLinkUp(int index, bool up) {
  auto orig = newLink();
  auto change = newLink();
  rtnl_link_set_ifindex(orig.get(), index);
  if (up) {
    rtnl_link_set_flags(change.get(), IFF_UP);
  } else {
    rtnl_link_unset_flags(change.get(), IFF_UP);
  }
  nl_msg* msg = nullptr;
  const std::string what = std::string("set link index ") + std::to_string(index) + (up ? " up" : " down");
  if (int n = rtnl_link_build_change_request(orig.get(), change.get(), 0, &msg); n < 0) return libnlError(what, n);
  return transact(sock_.get(), answers_.get(), msg, what);
}

common::Error Rtnl::AddAddress(int index, const IPNet& address) {
  const std::string what = "add address " + address.String();
  const int prefix = address.PrefixLength();
  if (address.Addr().Empty() || prefix < 0) return common::Error::New(what + ": not an address with a prefix");
  std::unique_ptr<rtnl_addr, decltype(&rtnl_addr_put)> a(rtnl_addr_alloc(), rtnl_addr_put);
  auto local = nlAddr(address.Addr(), prefix);
  if (!a || !local) return common::Error::New(what + ": out of memory");
  rtnl_addr_set_ifindex(a.get(), index);
  rtnl_addr_set_family(a.get(), nl_addr_get_family(local.get()));
  if (int n = rtnl_addr_set_local(a.get(), local.get()); n < 0) return libnlError(what, n);
  rtnl_addr_set_prefixlen(a.get(), prefix);
  nl_msg* msg = nullptr;
  if (int n = rtnl_addr_build_add_request(a.get(), NLM_F_CREATE | NLM_F_EXCL, &msg); n < 0) {
    return libnlError(what, n);
  }
  return transact(sock_.get(), answers_.get(), msg, what);
}

common::Error Rtnl::AddRoute(int index, const std::optional<IPNet>& destination, const IP& gateway) {
  const std::string what =
      "add route " + (destination ? destination->String() : std::string("default")) + " via " + gateway.String();
  if (gateway.Empty()) return common::Error::New(what + ": no gateway");
  std::unique_ptr<rtnl_route, decltype(&rtnl_route_put)> r(rtnl_route_alloc(), rtnl_route_put);
  auto gw = nlAddr(gateway, gateway.Is4() ? 32 : 128);
  const int family = nl_addr_get_family(gw.get());
  std::unique_ptr<nl_addr, decltype(&nl_addr_put)> dst(nullptr, nl_addr_put);
  if (destination) {
    if (destination->PrefixLength() < 0) return common::Error::New(what + ": bad prefix");
    dst = nlAddr(destination->Addr(), destination->PrefixLength());
  } else {
    dst = nlAddr(gateway.Is4() ? IP(std::vector<uint8_t>(4, 0)) : IP(std::vector<uint8_t>(16, 0)), 0);
  }
  rtnl_route_set_family(r.get(), static_cast<uint8_t>(family));
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_scope(r.get(), RT_SCOPE_UNIVERSE);
  rtnl_route_set_protocol(r.get(), RTPROT_BOOT);
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  if (int n = rtnl_route_set_dst(r.get(), dst.get()); n < 0) return libnlError(what, n);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, index);
  rtnl_route_nh_set_gateway(nh, gw.get());
  rtnl_route_add_nexthop(r.get(), nh);  // the route owns it now
  nl_msg* msg = nullptr;
  if (int n = rtnl_route_build_add_request(r.get(), NLM_F_CREATE | NLM_F_EXCL, &msg); n < 0) {
    return libnlError(what, n);
  }
  return transact(sock_.get(), answers_.get(), msg, what);
}

common::Result<std::vector<Route>> Rtnl::Routes4(int index) {
  const std::string what = "list routes of link index " + std::to_string(index);
  nl_msg* msg = nlmsg_alloc_simple(RTM_GETROUTE, NLM_F_DUMP);
  if (!msg) return common::Error::New(what + ": out of memory");
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  if (nlmsg_append(msg, &rtm, sizeof rtm, NLMSG_ALIGNTO) < 0) {
    nlmsg_free(msg);
    return common::Error::New(what + ": message too long");
  }
  std::vector<Route> out;
  auto err = transact(sock_.get(), answers_.get(), msg, what, [&](nl_object* obj) {
    if (std::strcmp(nl_object_get_type(obj), "route/route") != 0) return;
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN) return;
    if (rtnl_route_get_nnexthops(route) < 1) return;
    rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
    const int oif = rtnl_route_nh_get_ifindex(nh);
    if (index != 0 && oif != index) return;
    nl_object_get(obj);
    Route r;
    r.object = std::shared_ptr<rtnl_route>(route, rtnl_route_put);
    r.destination = destination4Text(rtnl_route_get_dst(route));
    r.index = oif;
    r.text = "{dst: " + r.destination;
    if (nl_addr* gw = rtnl_route_nh_get_gateway(nh)) r.text += " gw: " + nlAddrText(gw);
    r.text += " oif: " + std::to_string(oif) + " table: main}";
    out.push_back(std::move(r));
  });
  if (err) return err;
  return out;
}

common::Error Rtnl::DeleteRoute(const Route& route) {
  const std::string what = "delete route " + route.destination;
  nl_msg* msg = nullptr;
  if (int n = rtnl_route_build_del_request(route.object.get(), 0, &msg); n < 0) return libnlError(what, n);
  return transact(sock_.get(), answers_.get(), msg, what);
}

std::string AddressText(const IPNet& n) { return n.String(); }

}  // namespace kavrin::links
