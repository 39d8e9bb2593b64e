// The simulated air: every frame a radio sends goes to the other ready radios
// of its lab, each with the signal its distance from the sender gives.
//
// The fan-out runs in the sender's connection reader and never waits for a
// receiver: it puts the frame on each receiver's queue (100 frames) and a
// full queue drops it for that receiver only. Each receiver's forwarding
// task injects its frames one at a time, in queue order.
#include <cmath>
#include <mutex>

#include "common/text/duration_text.hpp"
#include "zephrin/feed/rpcap_feed.hpp"
#include "zephrin/netlink/hwsim_message.hpp"
#include "zephrin/types/hwsim.hpp"
#include "zephrin/server/fabric_server.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin {

namespace {

// The distance log line shows metres with this fixed factor, whatever scale
// the path-loss model has been given.
constexpr double kLogMetresPerGridUnit = 0.0254;

// The signal every selected receiver records on the sender's statistics.
constexpr int32_t kStatsSignalDbm = -50;

struct targetClient {
  std::shared_ptr<ClientConnection> client;
  double x = 0, y = 0;
};

double unixSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool isTemporaryInjectFrameError(const common::Error& err) {
  if (!err) return false;
  for (const common::Error* e = &err; e; e = e->Cause()) {
    if (e->Is(common::ErrorKind::DeadlineExceeded)) return true;
    std::string lower = e->Message();
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("deadline exceeded") != std::string::npos) return true;
  }
  return false;
}

void FabricServer::handleHwsimFrame(int64_t senderID, std::shared_ptr<const std::vector<uint8_t>> message,
                                    const std::string& senderNodeID) {
  const std::vector<uint8_t>& m = *message;
  ZLOG_V(5, "Client {} (nodeid: {}) received HWSIM frame of {} bytes.", senderID, senderNodeID, m.size());
  const netlink::SignalAndFreq sf = netlink::extractSignalAndFreq(m);
  if (sf.found) {
    ZLOG_V(4, "Frame frequency: {} MHz", sf.frequency);
  } else {
    ZLOG_V(4, "Could not extract frequency from frame, will assume all clients can receive");
  }

  double sx = 0, sy = 0;
  std::shared_ptr<const std::string> senderLab;
  std::vector<targetClient> targets;
  {
    std::shared_lock lock(mutex);
    auto it = clients.find(senderID);
    if (it == clients.end()) return;  // its session has already left: the frame goes nowhere
    const ClientConnection& sender = *it->second;
    {
      std::shared_lock sl(sender.mutex);
      sx = sender.X;
      sy = sender.Y;
    }
    senderLab = sender.labidShared;
    targets.reserve(clients.size());
    for (const auto& [id, c] : clients) {
      if (id == senderID) continue;
      bool active, macRequested;
      double x, y;
      {
        std::shared_lock cl(c->mutex);
        active = c->active;
        macRequested = c->macRequestReceived;
        x = c->X;
        y = c->Y;
      }
      if (!active) continue;
      if (!macRequested) {
        ZLOG_V(3, "Skipping frame forward to {}: no macRequest yet (cordwell may not be running)", c->nodeid);
        continue;
      }
      // Lab ids are interned: equal texts are usually the same object.
      if (c->labidShared != senderLab && *c->labidShared != *senderLab) continue;
      targets.push_back({c, x, y});
    }
  }

  for (const auto& t : targets) {
    ClientConnection& r = *t.client;
    const double dx = t.x - sx, dy = t.y - sy;
    const double distance = std::sqrt(dx * dx + dy * dy);
    const int32_t signal = static_cast<int32_t>(packetLossModel.CalculateSignalStrength(distance));
    frequencyStats.updatePacketStats(senderNodeID, *senderLab, sf, kStatsSignalDbm);
    // Only a frame that says its frequency is held against the receiver's
    // channels: one that carries a signal but no frequency would otherwise be
    // judged as sent on 0 MHz, which no radio hears.
    if (sf.found && sf.frequency != 0 && !clientSupportsFrequency(frequencyStats, wirelessState, r.nodeid, sf.frequency)) {
      ZLOG_V(2, "Dropping frame to {}: frequency {} MHz not supported by client", r.nodeid, sf.frequency);
      continue;
    }
    if (auto v = common::log::leveled::V(3)) {
      const auto delay = packetLossModel.CalculatePacketDelay(signal);
      v.Infof("Distance calculation: sender({:.2f},{:.2f}) -> target({:.2f},{:.2f}) = {:.2f} in ({:.2f} m), signal = {} dBm, "
              "delay = {}",
              sx, sy, t.x, t.y, distance, distance * kLogMetresPerGridUnit, signal,
              common::text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
    }
    if (r.frameQueue.TrySend(FrameForwardRequest{message, signal})) {
      ZLOG_V(5, "Queued frame for client {} ({})", r.id, r.nodeid);
    } else if (!r.frameQueue.Closed()) {
      ZLOG_V(2, "Frame queue full for client {} ({}), dropping frame", r.id, r.nodeid);
    }
  }

  const auto payload = netlink::findFramePayload(m, senderID);
  if (payload && !payload->empty()) {
    pcapManager->SendFrameToPCAP(*payload, senderNodeID);
  } else {
    ZLOG_WARNING("Client {} (nodeid: {}): No HWSIM_ATTR_FRAME found in Netlink message. Not sending to PCAP consumers.",
                 senderID, senderNodeID);
  }
}

void FabricServer::clientFrameForwarder(const std::shared_ptr<ClientConnection>& client) {
  ZLOG_V(2, "Starting frame forwarder for client {} ({})", client->id, client->nodeid);
  // Frames wait in the queue, not in this task's hand, until the first
  // wireless poll succeeded: so exactly the queue's 100 frames wait for it.
  if (client->wirelessReadyCh.Wait(*client->ctx)) {
    while (auto req = client->frameQueue.Receive(*client->ctx)) {
      if (client->ctx->Done()) break;
      processFrameForwardRequest(*client, *req);
    }
  } else if (client->frameQueue.Size() > 0) {
    ZLOG_V(4, "Skipping frame forwarding to client {} ({}): disconnected before wireless poll ready", client->id,
           client->nodeid);
  }
  ZLOG_V(2, "Frame forwarder for client {} ({}) shutting down", client->id, client->nodeid);
}

void FabricServer::processFrameForwardRequest(ClientConnection& c, const FrameForwardRequest& req) {
  bool active, connected;
  {
    std::shared_lock lock(c.mutex);
    active = c.active;
    connected = c.rpcConn != nullptr;
  }
  if (!active || !connected) {
    ZLOG_V(4, "Skipping frame forwarding to client {} ({}): active={}, rpcConn={}", c.id, c.nodeid, active,
           connected ? "connected" : "<nil>");
    return;
  }
  if (!c.wirelessReadyCh.Wait(*c.ctx)) {
    ZLOG_V(4, "Skipping frame forwarding to client {} ({}): disconnected before wireless poll ready", c.id, c.nodeid);
    return;
  }
  const std::vector<uint8_t>& shared = *req.Message;
  if (shared.size() < types::NL_ATTR_OFFSET) {
    ZLOG_ERROR("Message too short for client {} ({}): {} bytes", c.id, c.nodeid, shared.size());
    return;
  }
  // The queued bytes are shared by every receiver of the frame: the rewrite
  // works on this receiver's own copy.
  std::vector<uint8_t> own(shared);
  const std::vector<uint8_t> injected = netlink::modifyNetlinkSignal(own, req.SignalStrength);
  if (auto err = callInjectFrame(c, injected)) {
    ZLOG_ERROR("Error calling injectFrame RPC on client {} (nodeid: {}): {}", c.id, c.nodeid, err);
    if (!isTemporaryInjectFrameError(err)) {
      std::unique_lock lock(c.mutex);
      c.active = false;
    }
    return;
  }
  broadcastFrameToRPcapFromNetlink(own, unixSecondsNow());
}

}  // namespace zephrin
