// One queued frame for one receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zephrin/netlink/hwsim_message.hpp"

namespace zephrin::server {

// All receivers of a frame share the sender's bytes, which nobody changes,
// and the rewrite made once for them all.
struct FrameForwardRequest {
  std::shared_ptr<const std::vector<uint8_t>> Message;
  int32_t SignalStrength = 0;  // dBm, computed for this receiver
  // The rewritten message and its text, made once for all receivers of the
  // frame; none: each receiver rewrites and encodes its own.
  std::shared_ptr<const netlink::SignalTemplate> Template;
};

}  // namespace zephrin::server
