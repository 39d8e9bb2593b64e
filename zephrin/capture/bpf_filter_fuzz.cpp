// Fuzz target: a capture's filter expression as libpcap compiles it for
// 802.11 frames, then run against one frame, as capture creation and the
// frame path use it. Compile refuses, as capture creation does, filters
// past kMaxFilterBytes and filters holding a NUL character before they
// reach the compiler.
//
// Input: the filter expression, then "\n--\n", then the frame's bytes.
#include <cstdint>
#include <string>

#include "common/testing/fuzz_testing.hpp"
#include "zephrin/capture/bpf_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = common::testing::Parts(common::testing::FuzzText(data, size), 2);
  auto filter = zephrin::capture::BPFFilter::Compile(std::string(parts[0]));
  if (!filter) {
    if (parts[0].size() > zephrin::capture::kMaxFilterBytes && !zephrin::capture::IsFilterTextRefusal(filter.error()))
      __builtin_trap();  // a filter past the bound reached the compiler
    return 0;
  }
  std::span<const uint8_t> frame(reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
  (void)(*filter)->Matches(frame);
  return 0;
}
