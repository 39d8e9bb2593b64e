// One queued frame for one receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zephrin::server {

// All receivers of a frame share the sender's bytes, which nobody changes;
// each receiver's forwarding rewrites its own copy.
struct FrameForwardRequest {
  std::shared_ptr<const std::vector<uint8_t>> Message;
  int32_t SignalStrength = 0;  // dBm, computed for this receiver
};

}  // namespace zephrin::server
