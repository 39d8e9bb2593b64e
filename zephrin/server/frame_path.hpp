// The frame path: the fan-out of every frame a radio sends to the other
// ready radios of its lab, each receiver's queue (FrameQueue), the
// forwarding of its frames one "injectFrame" at a time, and the ends of the
// injections (the failure rules, the live feed, the next frame).
//
// Threads:
//   - the fan-out (handleHwsimFrame) runs on the sender's connection worker
//     and never waits for a receiver; a ready receiver whose forwarding
//     stands still gets its frame's "injectFrame" written from there, when
//     that can be done without waiting;
//   - an injection's end runs where it is seen: on the receiver's connection
//     reader when its answer is read or its connection ends (the usual
//     case), which then writes the next frame's call itself when it can do
//     so without waiting; on the session's forwarding task
//     (clientFrameForwarder) when the call's 5 s are up or the session ends.
//     The forwarding task also takes the frames that come before the
//     receiver's first poll, those the fan-out or the reader could not begin
//     to write (another message held the turn), and the rest of a message
//     the socket took only part of (neither waits for room).
//
// Locks: the frame path has none of its own beyond each receiver's
// FrameQueue lock, a leaf never held across a write to the radio side. Per
// frame it takes the registry's read lock once (Registry::Sender, one
// reference to the session list) and the frequency statistics' read side;
// it reads the sessions' flags and positions without their locks. Per
// frame it makes the list of chosen receivers and, before the first is
// queued, one rewrite of the message with its base64 text
// (netlink::SignalTemplate), per receiver the queued request; per
// injection, the request text (the frame's text with the receiver's signal
// written into it) and, only while the live feed has clients, the
// receiver's copy of the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "zephrin/capture/pcap_manager.hpp"
#include "zephrin/pathloss/packet_loss_model.hpp"
#include "zephrin/server/client_connection.hpp"
#include "zephrin/server/frame_request.hpp"
#include "zephrin/server/registry.hpp"
#include "zephrin/wireless/frequency_stats.hpp"
#include "zephrin/wireless/wireless_state.hpp"

namespace zephrin::server {

// The time limit of one "injectFrame" call.
inline constexpr auto kInjectFrameTimeout = std::chrono::seconds(5);

// Whether an "injectFrame" failure is its time limit running out, after
// which the receiver stays active.
bool isTemporaryInjectFrameError(const common::Error& err);

class FramePath {
 public:
  // Every argument must outlive the frame path.
  FramePath(const Registry& registry, wireless::FrequencyTable& frequencies, const wireless::WirelessState& wireless,
            const pathloss::PacketLossModel& model, capture::PCAPManager& pcap);
  FramePath(const FramePath&) = delete;
  FramePath& operator=(const FramePath&) = delete;

  // The frame fan-out of one "sendFrame"; never waits for a receiver.
  void handleHwsimFrame(int64_t senderID, std::shared_ptr<const std::vector<uint8_t>> message,
                        const std::string& senderNodeID);
  // A session's forwarding task: forwards the frames of its queue one at a
  // time, with the session's connection reader (see FrameQueue), until the
  // session's context ends.
  void clientFrameForwarder(const std::shared_ptr<ClientConnection>& client);
  // Forwards one queued frame: writes its "injectFrame" call (waiting to
  // write only with `mayWait`); the call's end goes on with the next frame.
  enum class Forwarded {
    Started,  // the call is on its way
    Done,     // the frame was dropped, or its call failed at once
    Busy,     // not `mayWait`, and the call could not be written at once: nothing done
  };
  Forwarded processFrameForwardRequest(ClientConnection& client, const FrameForwardRequest& req, bool mayWait);

 private:
  // The forwarding of a receiver's frames from `first` on, for as long as
  // frames are queued and each is dropped or started.
  void forwardFrames(ClientConnection& client, FrameForwardRequest first, bool mayWait);
  // The end of the injection under way (`err` none: the radio side
  // answered), wherever it is seen: the failure rules or the live feed, then
  // the next frame.
  void injectionEnded(ClientConnection& client, const common::Error& err);
  // An injection that failed: logged, and the receiver made inactive unless
  // the failure is the time limit.
  void injectionFailed(ClientConnection& client, const common::Error& err);

  const Registry& registry_;
  wireless::FrequencyTable& frequencyStats_;
  const wireless::WirelessState& wirelessState_;
  const pathloss::PacketLossModel& packetLossModel_;
  capture::PCAPManager& pcap_;
};

}  // namespace zephrin::server
