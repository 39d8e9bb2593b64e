// Fuzz target: what a link's DHCP client reads from whatever answers on the
// link: whole IPv4 datagrams through the header checks, the DHCP message
// and its options (RFC 3396 concatenation, the domain search list of option
// 119 with its compression), one exchange of the state machine driven by
// them (offers, acknowledgements and refusals in any order, from any
// server), and the lease of an ACK turned into addresses, routers, name
// servers, search domains and the resolver block.
//
// Input: records, each a flags byte and a datagram (a 2-byte big-endian
// length, then its bytes). Flag 1: the bytes are a DHCP message that the
// target puts into IPv4 and UDP headers from a server (so that checksums
// do not stand in the way); flag 2: the kernel says the UDP checksum is
// incomplete. The client's transaction id is 0x3903f326 and its hardware
// address 02:00:00:00:00:01.
#include <cstdint>
#include <string>

#include "common/core/context.hpp"
#include "common/testing/fuzz_log_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "kavrin/dhcp/client.hpp"
#include "kavrin/dhcp/lease.hpp"
#include "kavrin/dhcp/packet.hpp"
#include "kavrin/dhcp/transport.hpp"

namespace {

using namespace kavrin::dhcp;

constexpr uint32_t kXid = 0x3903f326;
constexpr HardwareAddress kMac = {0x02, 0, 0, 0, 0, 0x01};

// The link: what the client sends is dropped, what it reads comes from the
// input until that runs out (then the wait for an answer times out).
class Script final : public Transport {
 public:
  explicit Script(common::testing::FuzzInput& in) : in_(in) {}

  common::Error Send(common::Context&, ByteView, common::Clock::duration) override { return {}; }

  common::Result<Datagram> Receive(common::Context&, common::Clock::time_point) override {
    if (in_.empty()) return common::Error::New("i/o timeout", common::ErrorKind::Timeout);
    const uint8_t flags = in_.Byte();
    std::string_view bytes = in_.Record();
    ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    Datagram d;
    d.bytes = flags & 1 ? WrapUdp(view, Ip4{192, 0, 2, 1}, kServerPort, kBroadcast, kClientPort)
                        : Bytes(view.begin(), view.end());
    d.checksumComplete = !(flags & 2);
    return d;
  }

 private:
  common::testing::FuzzInput& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const common::log::Logger log = common::testing::DroppingLogger();
  common::testing::FuzzInput in(data, size);
  Script link(in);
  Exchange exchange(link, kMac, ExchangeSettings{}, log);
  auto ctx = common::Context::Background();
  // The caller repeats whole exchanges, with a new transaction id each.
  for (uint32_t round = 0; round < 3 && !in.empty(); ++round) {
    auto lease = exchange.Run(*ctx, kXid + round);
    if (!lease) continue;
    auto config = NetworkConfigFromAck(lease->ack);
    if (!config) continue;
    (void)config->String();
    (void)ResolverBlock(*config);
  }
  return 0;
}
