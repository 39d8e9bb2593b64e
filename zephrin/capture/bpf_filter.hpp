// A capture filter compiled by libpcap for IEEE 802.11 frames (link type
// 105, snap length 65535), tested against one frame at a time.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace zephrin::capture {

inline constexpr int kFilterLinkType = 105;  // DLT_IEEE802_11
inline constexpr int kFilterSnapLength = 65535;

// The longest filter text that is compiled. libpcap's optimiser grows much
// faster than the text, and compiles run one at a time: 8 KB of "port 1 or
// port 1 or ..." takes over 20 s of one core, 4 KB 3 s, 2 KB half a second.
// Within this bound every filter compiles in a fraction of a second, so no
// client can hold the other captures' starts back for long.
inline constexpr size_t kMaxFilterBytes = 2048;
// The refusals of a filter text, before it reaches the compiler.
inline constexpr const char* kFilterTooLong = "filter longer than 2048 bytes";
inline constexpr const char* kFilterHasNUL = "filter holds a NUL character";

// kFilterTooLong or kFilterHasNUL for a text that is not compiled; no error
// for any other (it may still fail to compile). A NUL would end the text
// libpcap reads, so the filter would not be the text shown.
common::Error CheckFilterText(std::string_view expression);

// True for the errors of CheckFilterText.
bool IsFilterTextRefusal(const common::Error& err);

class BPFFilter {
 public:
  // Checks `expression` (CheckFilterText), then compiles it with
  // optimisation on and an unknown netmask. A compile's failure text is
  // libpcap's own. Compilations are serialised: libpcap's compiler is not
  // safe to run on two threads at once, and it cannot be interrupted.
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
