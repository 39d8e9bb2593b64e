// A capture filter compiled by libpcap for IEEE 802.11 frames (link type
// 105, snap length 65535), tested against one frame at a time.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/core/error.hpp"

namespace zephrin::capture {

inline constexpr int kFilterLinkType = 105;  // DLT_IEEE802_11
inline constexpr int kFilterSnapLength = 65535;

class BPFFilter {
 public:
  // Compiles `expression` with optimisation on and an unknown netmask. A
  // failure's text is libpcap's own. Compilations are serialised: libpcap's
  // compiler is not safe to run on two threads at once.
  static common::Result<std::unique_ptr<BPFFilter>> Compile(const std::string& expression);
  ~BPFFilter();
  BPFFilter(const BPFFilter&) = delete;
  BPFFilter& operator=(const BPFFilter&) = delete;

  // Whether the whole frame (captured and wire length both its size) passes.
  bool Matches(std::span<const uint8_t> frame) const;

 private:
  BPFFilter() = default;
  bpf_program prog_{};
};

}  // namespace zephrin::capture
