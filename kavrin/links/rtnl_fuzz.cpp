// Fuzz target: the kernel's rtnetlink answers as the link code reads them,
// through libnl's message handling: links (their names, kinds, flags,
// states and peers), route dumps filtered to a link's IPv4 main-table
// routes, and the acknowledgements and errors of every request, extended
// acknowledgements with the kernel's message included.
//
// Input: a byte choosing the request, then that request's reads, each a
// flags byte and a record (a 2-byte big-endian length and the read's
// bytes); then the next request, and so on. Flag 1 stamps the request's
// sequence number into every message of the read (the kernel's answers
// carry it, and a fuzzer cannot know it); flag 2 makes the read come from
// another process instead of the kernel; a read that is missing ends the
// request as a blocked read would.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/testing/fuzz_testing.hpp"
#include "kavrin/links/rtnl.hpp"

namespace {

// The input's next request: its reads.
struct Reads {
  common::testing::FuzzInput* in = nullptr;
  int left = 0;  // reads this request may still take

  std::optional<std::string> next(uint32_t seq) {
    if (left-- <= 0 || in->empty()) return std::nullopt;
    const uint8_t flags = in->Byte();
    std::string bytes(in->Record());
    if (flags & 1) {
      // Every netlink header of the read: length (4 bytes), type, flags,
      // then the sequence number at offset 8.
      for (size_t off = 0; off + 16 <= bytes.size();) {
        std::memcpy(&bytes[off + 8], &seq, sizeof seq);
        uint32_t len = 0;
        std::memcpy(&len, &bytes[off], sizeof len);
        if (len < 16) break;
        off += (static_cast<size_t>(len) + 3) & ~size_t{3};
      }
    }
    // Flag 2: the read comes from another process's port, not the kernel's.
    if (flags & 2) bytes.insert(bytes.begin(), '\x01');
    return bytes;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::testing::FuzzInput in(data, size);
  Reads reads{&in};
  auto rtnl = kavrin::links::Rtnl::Scripted([&](uint32_t seq) { return reads.next(seq); });
  if (!rtnl) return 0;
  const auto gateway = *kavrin::IP::Parse("192.0.2.1");
  const auto address = *kavrin::IPNet::Parse("192.0.2.10/24");
  const auto destination = *kavrin::IPNet::Parse("198.51.100.0/24");
  const auto mac = *kavrin::MACAddress::Parse("02:00:00:00:00:01");
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    // A request reads until its answer is complete; a few reads are plenty
    // for a fuzzer to build any answer from.
    reads.left = 8;
    switch (op % 8) {
      case 0: (void)rtnl->LinkByName("lnk0a"); break;
      case 1: (void)rtnl->LinkByIndex(3); break;
      case 2: {
        auto routes = rtnl->Routes4(op & 8 ? 0 : 3);
        if (!routes) break;
        for (const auto& r : *routes) {
          reads.left = 8;
          (void)rtnl->DeleteRoute(r);
        }
        break;
      }
      case 3: (void)rtnl->AddAddress(3, address); break;
      case 4: (void)rtnl->AddRoute(3, op & 8 ? std::optional(destination) : std::nullopt, gateway); break;
      case 5: (void)rtnl->SetLinkUp(3, op & 8); break;
      case 6: (void)rtnl->DeleteLink(3); break;
      case 7: (void)rtnl->AddVethPair("lnk0a", "eth1", mac, -1); break;
    }
  }
  return 0;
}
