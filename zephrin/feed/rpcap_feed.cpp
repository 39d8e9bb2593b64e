#include "zephrin/feed/rpcap_feed.hpp"

namespace zephrin {

void broadcastFrameToRPcapFromNetlink(std::span<const uint8_t>, double) {}

}  // namespace zephrin
