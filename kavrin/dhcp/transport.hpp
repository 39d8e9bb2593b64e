// The socket seam of the DHCP client: whole IPv4 datagrams in and out of
// one link. The client builds and checks the IP and UDP headers itself
// (packet.hpp), so a transport moves bytes only.
//
// PacketTransport is the real one, a packet socket on the link. Tests hand
// the client a DescriptorTransport over one end of a socketpair and play the
// server on the other end.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "kavrin/dhcp/message.hpp"

namespace kavrin::dhcp {

struct Datagram {
  Bytes bytes;
  // False when the kernel left the UDP checksum for the hardware to finish
  // (a packet of a local sender), so it cannot be checked.
  bool checksumComplete = true;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one datagram to the link's broadcast address, waiting at most
  // `timeout` for room. Ends early, with the context's error, on
  // cancellation.
  virtual common::Error Send(common::Context& ctx, ByteView datagram, common::Clock::duration timeout) = 0;
  // The next datagram that arrives before `deadline`; an error of kind
  // Timeout when none does, the context's error on cancellation.
  virtual common::Result<Datagram> Receive(common::Context& ctx, common::Clock::time_point deadline) = 0;
};

// One datagram per message on a descriptor of a datagram or sequenced-packet
// socket (the client's end of a socketpair in tests). Owns the descriptor.
class DescriptorTransport : public Transport {
 public:
  explicit DescriptorTransport(int fd) : fd_(fd) {}
  ~DescriptorTransport() override;
  DescriptorTransport(const DescriptorTransport&) = delete;
  DescriptorTransport& operator=(const DescriptorTransport&) = delete;

  common::Error Send(common::Context& ctx, ByteView datagram, common::Clock::duration timeout) override;
  common::Result<Datagram> Receive(common::Context& ctx, common::Clock::time_point deadline) override;

 protected:
  int fd_;
};

// A packet socket (AF_PACKET, SOCK_DGRAM, IPv4 frames) bound to one link of
// the network namespace of the calling thread. It sends to the Ethernet
// broadcast address and receives every IPv4 packet of the link, outgoing
// ones included (they fail the reply checks).
class PacketTransport : public DescriptorTransport {
 public:
  // Opens the socket on the link `ifname` and reads the link's hardware
  // address.
  static common::Result<std::unique_ptr<PacketTransport>> Open(const std::string& ifname);

  const HardwareAddress& hardwareAddress() const { return mac_; }

  common::Error Send(common::Context& ctx, ByteView datagram, common::Clock::duration timeout) override;
  common::Result<Datagram> Receive(common::Context& ctx, common::Clock::time_point deadline) override;

 private:
  PacketTransport(int fd, int ifindex, HardwareAddress mac) : DescriptorTransport(fd), ifindex_(ifindex), mac_(mac) {}
  int ifindex_;
  HardwareAddress mac_;
};

}  // namespace kavrin::dhcp
