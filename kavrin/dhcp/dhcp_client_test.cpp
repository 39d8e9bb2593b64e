// The exchange's state machine against a scripted server on the other end
// of a socketpair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "kavrin/dhcp/client.hpp"
#include "kavrin/dhcp/dhcp_testing.hpp"

namespace kavrin::dhcp {
namespace {

using namespace std::chrono_literals;
using testing::FromServer;
using testing::kClientMac;
using testing::kServer;
using testing::Reply;
using ::testing::HasSubstr;

const Bytes kMask24 = {255, 255, 255, 0};

// Reads the client's datagrams from its end of the pair, records the
// messages and sends what the script answers to each.
class ScriptedServer {
 public:
  using Script = std::function<std::vector<Bytes>(const Message& request)>;

  // SOCK_SEQPACKET keeps each send a separate datagram, as the transport expects. sv[0] goes to
  // the client and sv[1] stays with the server thread.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    client_ = sv[0];
    fd_ = sv[1];
    thread_ = std::thread([this] { loop(); });
  }
  // shutdown makes the blocked recv in loop return 0, so the thread can end. Without it, join
  // would wait forever.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The descriptor for the client's transport, handed over once.
  int TakeClientEnd() { return std::exchange(client_, -1); }
  // Sends a datagram to the client now.
  void Send(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }

  // Returns a copy under the lock because the server thread may still be appending.
  std::vector<Message> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  // Each request is answered in full before the next recv. The replies to one request therefore
  // reach the client in script order.
  void loop() {
    Bytes buf(2048);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // Zero means shutdown; a negative value is a read error. Both end the thread.
      if (n <= 0) return;
      auto udp = UnwrapUdp(ByteView(buf).first(n), kServerPort);
      if (!udp.value) {
        ADD_FAILURE() << "client sent a bad datagram: " << udp.reason;
        continue;
      }
      EXPECT_EQ(udp.value->src, kUnspecified);
      EXPECT_EQ(udp.value->dst, kBroadcast);
      EXPECT_EQ(udp.value->sport, kClientPort);
      auto m = Decode(udp.value->payload);
      if (!m) {
        ADD_FAILURE() << m.error().Message();
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(*m);
      }
      for (const auto& d : script_(*m)) Send(d);
    }
  }

  Script script_;
  int fd_ = -1;
  int client_ = -1;
  std::mutex mu_;
  std::vector<Message> requests_;
  std::thread thread_;
};

// The lease and the state the Exchange was left in after Run returned.
struct Run {
  common::Result<Lease> lease = common::Error::New("not run");
  DhcpState state = DhcpState::Init;
};

// Each ScriptedServer hands its client end over once, so a server serves a single exchange. The
// transaction id is fixed at 0xcafe0001.
Run runExchange(ScriptedServer& server, std::chrono::milliseconds readTimeout = 2000ms,
                common::ContextPtr ctx = common::Context::Background()) {
  DescriptorTransport transport(server.TakeClientEnd());
  ExchangeSettings settings;
  settings.readTimeout = readTimeout;
  Exchange ex(transport, kClientMac, settings, common::log::Logger());
  Run r;
  r.lease = ex.Run(*ctx, 0xcafe0001);
  r.state = ex.state();
  return r;
}

// Subnet mask and router, enough for NetworkConfigFromAck to give an address/24 and one router.
Options leaseOptions(std::vector<uint8_t> router) {
  return {{kOptionSubnetMask, kMask24}, {kOptionRouter, router}};
}

TEST(DhcpExchange, OfferThenDifferentAckIgnoringStrayPackets) {
  ScriptedServer server([](const Message& req) -> std::vector<Bytes> {
    std::vector<Bytes> out;
    if (req.Type() == MessageType::Discover) {
      // Packets that are no answer to this exchange come first.
      auto otherXid = Reply(req, MessageType::Offer, {192, 0, 2, 66});
      // 0xcafe0001 ^ 1 is 0xcafe0000, another transaction.
      otherXid.xid ^= 1;
      auto otherClient = Reply(req, MessageType::Offer, {192, 0, 2, 67});
      otherClient.chaddr[5] = 0x99;
      auto badChecksum = FromServer(Reply(req, MessageType::Offer, {192, 0, 2, 68}));
      // Flipping a byte after FromServer built the headers leaves the UDP checksum wrong.
      badChecksum[60] ^= 0xff;
      // Sent to the server port, so the client's unwrapping for the client port drops it.
      auto request = req;  // the client's own packet, as a packet socket sees it
      out = {FromServer(otherXid),
             FromServer(otherClient),
             badChecksum,
             WrapUdp(Encode(request), kUnspecified, kClientPort, kBroadcast, kServerPort),
             FromServer(Reply(req, MessageType::Ack, {192, 0, 2, 69})),  // an ACK before any REQUEST
             FromServer(Reply(req, MessageType::Offer, {192, 0, 2, 10}, leaseOptions({192, 0, 2, 1})))};
    } else if (req.Type() == MessageType::Request) {
      // Arrives while Requesting, where only ACK or NAK counts.
      out = {FromServer(Reply(req, MessageType::Offer, {192, 0, 2, 70})),  // a late OFFER
             FromServer(Reply(req, MessageType::Ack, {192, 0, 2, 20}, leaseOptions({192, 0, 2, 2})))};
    }
    return out;
  });
  auto r = runExchange(server);
  ASSERT_TRUE(r.lease) << r.lease.error().Message();
  EXPECT_EQ(r.state, DhcpState::Bound);
  EXPECT_EQ(r.lease->offer.yiaddr, (Ip4{192, 0, 2, 10}));
  // The lease keeps both answers: the offer's .10 and the ACK's different .20.
  EXPECT_EQ(r.lease->ack.yiaddr, (Ip4{192, 0, 2, 20}));
  auto config = NetworkConfigFromAck(r.lease->ack);
  ASSERT_TRUE(config);
  // Config comes from the ACK alone: address .20/24 and router .2, not the offer's .1.
  EXPECT_EQ(config->String(), "{addresses:[192.0.2.20/24] routers:[192.0.2.2] nameservers:[] search:[]}");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Type(), MessageType::Discover);
  EXPECT_EQ(reqs[0].xid, 0xcafe0001u);
  // Sent with the default requested options.
  EXPECT_EQ(reqs[0].Option(kOptionParameterRequestList).size(), 4u);
  EXPECT_FALSE(reqs[0].Has(kOptionRequestedAddress));
  EXPECT_EQ(reqs[1].Type(), MessageType::Request);
  EXPECT_EQ(reqs[1].xid, 0xcafe0001u);
  // The REQUEST asks for the offered address, .10, not what the ACK later grants.
  EXPECT_EQ(DecodeAddress(reqs[1].Option(kOptionRequestedAddress)), (Ip4{192, 0, 2, 10}));
  EXPECT_EQ(DecodeAddress(reqs[1].Option(kOptionServerIdentifier)), kServer);
  // The parameter request list is subnet mask (1), router (3), domain name (15) and name servers
  // (6).
  EXPECT_EQ(Bytes(reqs[1].Option(kOptionParameterRequestList).begin(),
                  reqs[1].Option(kOptionParameterRequestList).end()),
            (Bytes{1, 3, 15, 6}));
}

// The first offer, from kServer, is chosen. The NAK from the second server is then ignored because
// its server identifier differs, and the ACK from kServer completes the exchange.
TEST(DhcpExchange, ChoosesTheFirstOfferAndIgnoresOtherServersAcks) {
  const Ip4 other = {192, 0, 2, 254};
  ScriptedServer server([&](const Message& req) -> std::vector<Bytes> {
    if (req.Type() == MessageType::Discover) {
      auto second = Reply(req, MessageType::Offer, {192, 0, 2, 99}, leaseOptions({192, 0, 2, 254}));
      // Replacing the server identifier makes this offer name the other server.
      second.options[kOptionServerIdentifier] = Bytes(other.begin(), other.end());
      return {FromServer(Reply(req, MessageType::Offer, {192, 0, 2, 10}, leaseOptions({192, 0, 2, 1}))),
              FromServer(second, other)};
    }
    auto theirs = Reply(req, MessageType::Nak, {0, 0, 0, 0});
    theirs.options[kOptionServerIdentifier] = Bytes(other.begin(), other.end());
    return {FromServer(theirs, other), FromServer(Reply(req, MessageType::Ack, {192, 0, 2, 10}, leaseOptions({192, 0, 2, 1})))};
  });
  auto r = runExchange(server);
  ASSERT_TRUE(r.lease) << r.lease.error().Message();
  EXPECT_EQ(r.lease->ack.yiaddr, (Ip4{192, 0, 2, 10}));
  // The REQUEST names the server of the first offer.
  EXPECT_EQ(DecodeAddress(server.Requests().at(1).Option(kOptionServerIdentifier)), kServer);
}

// Each case waits at most 300 ms for one answer. Only the NAK case ends without a time-out.
TEST(DhcpExchange, EndingsWithoutALease) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    const char* error;
    DhcpState state;
  };
  const std::vector<Case> cases = {
      {"nak", [](const Message& req) -> std::vector<Bytes> {
         if (req.Type() == MessageType::Discover) {
           return {FromServer(Reply(req, MessageType::Offer, {192, 0, 2, 10}, leaseOptions({192, 0, 2, 1})))};
         }
         return {FromServer(Reply(req, MessageType::Nak, {0, 0, 0, 0}))};
       },
       "dhcp nak from 192.0.2.1", DhcpState::Init},
      {"no server", [](const Message&) -> std::vector<Bytes> { return {}; }, "no offer: read: i/o timeout",
       DhcpState::Stopped},
      {"offer without address or server", [](const Message& req) -> std::vector<Bytes> {
         auto noServer = Reply(req, MessageType::Offer, {192, 0, 2, 10});
         noServer.options.erase(kOptionServerIdentifier);
         // Neither offer has both a server identifier and an address, so both are ignored and
         // Selecting times out.
         return {FromServer(noServer), FromServer(Reply(req, MessageType::Offer, {0, 0, 0, 0}))};
       },
       "no offer: read: i/o timeout", DhcpState::Stopped},
      {"no ack", [](const Message& req) -> std::vector<Bytes> {
         // The REQUEST goes unanswered, so the wait in Requesting times out.
         if (req.Type() != MessageType::Discover) return {};
         return {FromServer(Reply(req, MessageType::Offer, {192, 0, 2, 10}, leaseOptions({192, 0, 2, 1})))};
       },
       "no ack: read: i/o timeout", DhcpState::Stopped},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    auto r = runExchange(server, 300ms);
    ASSERT_FALSE(r.lease) << c.name;
    EXPECT_EQ(r.lease.error().Message(), c.error) << c.name;
    EXPECT_EQ(r.state, c.state) << c.name;
  }
}

// A stray reply from another transaction arrives every 20 ms, about 20 within the 400 ms limit.
// stop is set only after Run returns, so if each stray restarted the deadline, Run would never
// end.
TEST(DhcpExchange, StrayPacketsDoNotExtendTheTimeLimit) {
  ScriptedServer server([](const Message&) -> std::vector<Bytes> { return {}; });
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    Message stray;
    stray.op = kOpReply;
    stray.xid = 1;
    stray.options[kOptionMessageType] = {2};
    while (!stop) {
      server.Send(FromServer(stray));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto r = runExchange(server, 400ms);
  stop = true;
  noise.join();
  ASSERT_FALSE(r.lease);
  EXPECT_EQ(r.lease.error().Message(), "no offer: read: i/o timeout");
}

// The 60 s limit cannot be what ends this run. The cancel after 100 ms must end it, and its error
// is not given the "no offer" prefix.
TEST(DhcpExchange, CancellationEndsTheWait) {
  ScriptedServer server([](const Message&) -> std::vector<Bytes> { return {}; });
  auto ctx = common::Context::WithCancel(common::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto r = runExchange(server, 60000ms, ctx);
  canceller.join();
  ASSERT_FALSE(r.lease);
  EXPECT_TRUE(r.lease.error().Is(common::ErrorKind::Cancelled)) << r.lease.error().Message();
  EXPECT_EQ(r.state, DhcpState::Stopped);
}

// The peer end is closed before Run, so sending the DISCOVER fails with a broken pipe. Run returns
// before receiving anything, with the state Stopped.
TEST(DhcpExchange, SendFailureStops) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  DescriptorTransport transport(sv[0]);
  Exchange ex(transport, kClientMac, ExchangeSettings{}, common::log::Logger());
  auto r = ex.Run(*common::Context::Background(), 7);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("write: broken pipe"));
  EXPECT_EQ(ex.state(), DhcpState::Stopped);
}

}  // namespace
}  // namespace kavrin::dhcp
