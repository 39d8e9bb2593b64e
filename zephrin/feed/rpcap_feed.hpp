// The live frame feed: every successful injection, shown to the WebSocket
// clients of "/rpcap". The set of feed connections belongs to the process,
// not to the server object.
//
// This build has no feed endpoint yet: there are no connections, and a
// broadcast reaches nobody.
#pragma once

#include <cstdint>
#include <span>

namespace zephrin {

// `message` is the injected frame's radio-side message with the receiver's
// signal; `timestamp` the injection time as Unix seconds with fractions.
// Called where the injection's answer is seen: usually on the receiver's
// connection reader, which also reads that radio's own frames, sometimes on
// its forwarding task. A broadcast must therefore not wait long: writes to
// a feed client that stops reading need a time limit (and the client then
// dropped), or a task of their own.
void broadcastFrameToRPcapFromNetlink(std::span<const uint8_t> message, double timestamp);

}  // namespace zephrin
