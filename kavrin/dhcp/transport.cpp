/*
 * Moves whole datagrams over a non-blocking descriptor, polling for readiness until a deadline and
 * reporting cancellation, timeout or the system error. DescriptorTransport sends and receives on a
 * connected descriptor. PacketTransport opens a packet socket bound to one link's IPv4 frames and
 * sends each datagram to the Ethernet broadcast address. It also marks received datagrams whose
 * checksum the kernel left partial. Send and Receive share one shape: try the call, retry on
 * EINTR, and on EAGAIN wait with waitFor, then try again.
 */
#include "kavrin/dhcp/transport.hpp"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text/errno_text.hpp"

namespace kavrin::dhcp {

namespace {

// Larger than any datagram of a 1500-byte link; longer ones are cut and
// then fail the length checks.
constexpr size_t kReceiveBuffer = 2048;

// Waits for `events` on `fd` until `deadline`, watching the context.
common::Error waitFor(common::Context& ctx, int fd, short events, common::Clock::time_point deadline,
                      const char* what) {
  // A deadline already passed becomes a zero wait, so the descriptor is still polled once before
  // Timeout.
  auto left = deadline - common::Clock::now();
  if (left < common::Clock::duration::zero()) left = common::Clock::duration::zero();
  switch (common::WaitFd(ctx, fd, events, left)) {
    case common::WaitResult::Ready:
      return {};
    case common::WaitResult::Cancelled:
      return ctx.Err();
    case common::WaitResult::Timeout:
      return common::Error::New(std::string(what) + ": i/o timeout", common::ErrorKind::Timeout);
    case common::WaitResult::Failed:
      break;
  }
  // Failed reports errno as the wait left it.
  return common::text::SysError(what, errno);
}

}  // namespace

DescriptorTransport::~DescriptorTransport() {
  if (fd_ >= 0) ::close(fd_);
}

common::Error DescriptorTransport::Send(common::Context& ctx, ByteView datagram, common::Clock::duration timeout) {
  // The deadline is fixed once, so every retry after a wait shares the same budget.
  const auto deadline = common::Clock::now() + timeout;
  for (;;) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::text::SysError("write", errno);
    if (auto err = waitFor(ctx, fd_, POLLOUT, deadline, "write")) return err;
  }
}

common::Result<Datagram> DescriptorTransport::Receive(common::Context& ctx, common::Clock::time_point deadline) {
  for (;;) {
    Datagram d;
    d.bytes.resize(kReceiveBuffer);
    ssize_t n = ::recv(fd_, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT);
    if (n >= 0) {
      // A zero-byte read is taken as the peer end having closed.
      if (n == 0) return common::Error::New("read: end of stream", common::ErrorKind::Closed);
      d.bytes.resize(static_cast<size_t>(n));
      return d;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::text::SysError("read", errno);
    if (auto err = waitFor(ctx, fd_, POLLIN, deadline, "read")) return err;
  }
}

common::Result<std::unique_ptr<PacketTransport>> PacketTransport::Open(const std::string& ifname) {
  // IFNAMSIZ counts the terminating NUL, so names of IFNAMSIZ bytes or more cannot fit in
  // ifr_name.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) return common::Errorf("packet socket: bad link name {}", ifname);
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
  if (fd < 0) return common::text::SysError("packet socket", errno);
  // Saves errno before close can change it, and closes the socket on every failure after this
  // point.
  auto fail = [fd](const char* what) {
    int err = errno;
    ::close(fd);
    return common::text::SysError(what, err);
  };
  // Zeroed so the copied name stays NUL-terminated.
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return fail("link index");
  const int ifindex = ifr.ifr_ifindex;
  // The same ifreq is reused with its name still set; the index was saved first because this
  // answer overwrites the union that held it.
  if (::ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) return fail("link hardware address");
  HardwareAddress mac;
  std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
  // Tells for each packet whether its checksum is still partial.
  int on = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) < 0) return fail("packet auxdata");
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_IP);
  sll.sll_ifindex = ifindex;
  // Binding to the link index and ETH_P_IP limits reception to IPv4 frames of that link.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) return fail("packet bind");
  return std::unique_ptr<PacketTransport>(new PacketTransport(fd, ifindex, mac));
}

common::Error PacketTransport::Send(common::Context& ctx, ByteView datagram, common::Clock::duration timeout) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = ifindex_;
  to.sll_halen = ETH_ALEN;
  // An all-ones link address is the Ethernet broadcast; with SOCK_DGRAM the kernel builds the link
  // header from it.
  std::memset(to.sll_addr, 0xFF, ETH_ALEN);
  const auto deadline = common::Clock::now() + timeout;
  for (;;) {
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::text::SysError("write", errno);
    if (auto err = waitFor(ctx, fd_, POLLOUT, deadline, "write")) return err;
  }
}

common::Result<Datagram> PacketTransport::Receive(common::Context& ctx, common::Clock::time_point deadline) {
  for (;;) {
    Datagram d;
    d.bytes.resize(kReceiveBuffer);
    // Room for one auxdata control message, aligned as cmsghdr requires.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    iovec iov{d.bytes.data(), d.bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n >= 0) {
      // Unlike DescriptorTransport, a zero-length read returns an empty datagram rather than
      // Closed.
      d.bytes.resize(static_cast<size_t>(n));
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
          tpacket_auxdata aux;
          std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
          // Only this flag clears checksumComplete; a packet without auxdata keeps the default
          // true.
          if (aux.tp_status & TP_STATUS_CSUMNOTREADY) d.checksumComplete = false;
        }
      }
      return d;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::text::SysError("read", errno);
    if (auto err = waitFor(ctx, fd_, POLLIN, deadline, "read")) return err;
  }
}

}  // namespace kavrin::dhcp
