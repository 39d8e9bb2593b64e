// The simulated air: every frame a radio sends goes to the other ready radios
// of its lab, each with the signal its distance from the sender gives.
//
// The fan-out runs on the sender's connection worker and never waits for a
// receiver: it puts the frame on each receiver's queue (100 frames) and a
// full queue drops it for that receiver only. Each receiver's frames are
// injected one at a time, in queue order. Mostly no thread is woken for it:
// a frame that finds a ready receiver's forwarding standing still is
// written by the fan-out itself, and when the receiver's connection reader
// reads an injection's answer it ends that injection and writes the next
// queued frame's "injectFrame" itself; both only as long as they can write
// without waiting. The session's forwarding task takes what they do not
// carry on: a frame that comes before the receiver's first poll, one that
// could not be written at once, and the 5 s limit of the injection under
// way; and when a write could send only part of its message (the socket had
// room for no more), the rest of it.
#include <mutex>

#include "common/text/base64.hpp"
#include "common/text/duration_text.hpp"
#include "zephrin/feed/rpcap_feed.hpp"
#include "zephrin/netlink/hwsim_message.hpp"
#include "zephrin/types/hwsim.hpp"
#include "zephrin/server/frame_path.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::server {

namespace {

// The distance log line shows metres with this fixed factor, whatever scale
// the path-loss model has been given.
constexpr double kLogMetresPerGridUnit = 0.0254;

// The signal every selected receiver records on the sender's statistics.
constexpr int32_t kStatsSignalDbm = -50;

// A chosen receiver; the registry's session list the fan-out holds keeps it.
struct targetClient {
  ClientConnection* client = nullptr;
  double x = 0, y = 0;
};

double unixSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

FramePath::FramePath(const Registry& registry, wireless::FrequencyTable& frequencies,
                     const wireless::WirelessState& wireless, const pathloss::PacketLossModel& model,
                     capture::PCAPManager& pcap)
    : registry_(registry), frequencyStats_(frequencies), wirelessState_(wireless), packetLossModel_(model), pcap_(pcap) {}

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

void FramePath::handleHwsimFrame(int64_t senderID, std::shared_ptr<const std::vector<uint8_t>> message,
                                 const std::string& senderNodeID) {
  const std::vector<uint8_t>& m = *message;
  ZLOG_V(5, "Client {} (nodeid: {}) received HWSIM frame of {} bytes.", senderID, senderNodeID, m.size());
  const netlink::SignalAndFreq sf = netlink::extractSignalAndFreq(m);
  if (sf.found) {
    ZLOG_V(4, "Frame frequency: {} MHz", sf.frequency);
  } else {
    ZLOG_V(4, "Could not extract frequency from frame, will assume all clients can receive");
  }

  Registry::FrameView view;
  // Its session has already left: the frame goes nowhere.
  if (!registry_.Sender(senderID, view)) return;
  const ClientConnection::Position from = view.from;
  const std::shared_ptr<const std::string>& senderLab = view.lab;
  const Registry::SessionList& sessions = *view.sessions;
  // One pass over the registry as it was under the lock; the sessions'
  // flags and positions are read without their locks (see
  // ClientConnection::mutex).
  std::vector<targetClient> targets;
  targets.reserve(sessions.size());
  for (const auto& c : sessions) {
    if (c->id == senderID) continue;
    if (!c->active.load(std::memory_order_relaxed)) continue;
    if (!c->macRequestReceived.load(std::memory_order_relaxed)) {
      ZLOG_V(3, "Skipping frame forward to {}: no macRequest yet (cordwell may not be running)", c->nodeID);
      continue;
    }
    // Lab ids are interned: equal texts are usually the same object.
    if (c->labidShared != senderLab && *c->labidShared != *senderLab) continue;
    const ClientConnection::Position at = c->position();
    targets.push_back({c.get(), at.x, at.y});
  }

  // Only a frame that says its frequency is held against the receivers'
  // channels: one that carries a signal but no frequency would otherwise be
  // judged as sent on 0 MHz, which no radio hears.
  const bool checkFrequency = sf.found && sf.frequency != 0;
  // Each selected receiver counts once on the sender's statistics, before
  // its hearing check. When the statistics write no log lines, the counts
  // of all receivers go in under one hold of their lock and the hearing
  // checks of all receivers under one hold of each lock they read (the
  // receivers' decisions do not depend on the sender's counts, unless a
  // receiver is another session of the sender's own node, which the sender's
  // first count already lets hear: the same answer either way). With those
  // lines on, receiver after receiver, so that the lines come in order.
  const bool oneByOne = wireless::FrequencyLogsEnabled();
  std::vector<char> hears;
  if (!oneByOne && !targets.empty()) {
    frequencyStats_.updatePacketStatsRepeated(senderNodeID, *senderLab, sf, kStatsSignalDbm, targets.size());
    // With no line to write for a receiver (verbosity 2 and up), one whose
    // queue is full now only drops the frame: its hearing check and signal
    // show nowhere. Under a flood that is most of them.
    if (!common::log::leveled::V(2))
      std::erase_if(targets, [](const targetClient& t) { return t.client->frameQueue.Full(); });
    if (checkFrequency && !targets.empty()) {
      std::vector<const std::string*> ids;
      ids.reserve(targets.size());
      for (const auto& t : targets) ids.push_back(&t.client->nodeID);
      wireless::clientsSupportFrequency(frequencyStats_, wirelessState_, ids, sf.frequency, hears);
    }
  }

  std::shared_ptr<const netlink::SignalTemplate> shared;
  std::vector<std::pair<ClientConnection*, FrameForwardRequest>> idle;
  for (size_t i = 0; i < targets.size(); ++i) {
    const targetClient& t = targets[i];
    ClientConnection& r = *t.client;
    const auto [distance, signal] = packetLossModel_.CalculatePath({from.x, from.y}, {t.x, t.y});
    bool heard = true;
    if (oneByOne) {
      frequencyStats_.updatePacketStats(senderNodeID, *senderLab, sf, kStatsSignalDbm);
      heard = !checkFrequency ||
              wireless::clientSupportsFrequency(frequencyStats_, wirelessState_, r.nodeID, sf.frequency);
    } else if (checkFrequency) {
      heard = hears[i] != 0;
    }
    if (!heard) {
      ZLOG_V(2, "Dropping frame to {}: frequency {} MHz not supported by client", r.nodeID, sf.frequency);
      continue;
    }
    if (auto v = common::log::leveled::V(3)) {
      const auto delay = packetLossModel_.CalculatePacketDelay(signal);
      v.Infof("Distance calculation: sender({:.2f},{:.2f}) -> target({:.2f},{:.2f}) = {:.2f} in ({:.2f} m), signal = {} dBm, "
              "delay = {}",
              from.x, from.y, t.x, t.y, distance, distance * kLogMetresPerGridUnit, signal,
              common::text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
    }
    // One rewrite and one encoding for all receivers, made before the first
    // is queued; each receiver's text differs from it only in the few
    // characters of its signal. With the rewrite's own log lines on, each
    // receiver rewrites its copy itself.
    if (!shared && m.size() >= types::NL_ATTR_OFFSET && !common::log::leveled::V(5))
      shared = std::make_shared<const netlink::SignalTemplate>(netlink::makeSignalTemplate(m));
    // A ready receiver whose forwarding stands still gets the frame from
    // here, below, rather than from its forwarding task woken for it.
    FrameForwardRequest now;
    switch (r.frameQueue.TryPut(FrameForwardRequest{message, signal, shared}, r.wirelessReadyCh.Raised(), &now)) {
      case FrameQueue::Put::Forward:
        idle.push_back({&r, std::move(now)});
        [[fallthrough]];
      case FrameQueue::Put::Queued:
        ZLOG_V(5, "Queued frame for client {} ({})", r.id, r.nodeID);
        break;
      case FrameQueue::Put::Refused:
        if (!r.frameQueue.Closed()) ZLOG_V(2, "Frame queue full for client {} ({}), dropping frame", r.id, r.nodeID);
        break;
    }
  }
  // Written without waiting, as the reader writes the next frame after an
  // answer; what cannot go at once is handed to the receiver's task.
  for (auto& [r, req] : idle) forwardFrames(*r, std::move(req), /*mayWait=*/false);

  const auto payload = netlink::findFramePayload(m, senderID);
  if (payload && !payload->empty()) {
    pcap_.SendFrameToPCAP(*payload, senderNodeID);
  } else {
    ZLOG_WARNING("Client {} (nodeid: {}): No HWSIM_ATTR_FRAME found in Netlink message. Not sending to PCAP consumers.",
                 senderID, senderNodeID);
  }
}

void FramePath::clientFrameForwarder(const std::shared_ptr<ClientConnection>& client) {
  ZLOG_V(2, "Starting frame forwarder for client {} ({})", client->id, client->nodeID);
  std::shared_ptr<rpc::Conn> conn;
  {
    std::shared_lock lock(client->mutex);
    conn = client->rpcConn;
  }
  // Frames wait in the queue, not in this task's hand, until the first
  // wireless poll succeeded: so exactly the queue's 100 frames wait for it.
  if (client->wirelessReadyCh.Wait(*client->ctx)) {
    for (;;) {
      FrameQueue::Work w = client->frameQueue.Wait(*client->ctx);
      if (w.kind == FrameQueue::Work::Kind::Cancelled) break;
      if (w.kind == FrameQueue::Work::Kind::Expired) {
        // The injection under way has had its 5 s: it fails here, and its
        // end goes on with the next frame.
        if (conn) conn->ExpireCalls(w.now);
        continue;
      }
      if (w.kind == FrameQueue::Work::Kind::Rest) {
        // A write (usually the reader's, which never waits for room) could
        // send only part of its message: the rest goes out from here once
        // the radio side reads, and no other message comes before it.
        if (conn) conn->FinishWrite(*client->ctx, w.until);
        continue;
      }
      forwardFrames(*client, std::move(w.frame), /*mayWait=*/true);
    }
    // An injection still under way ends with the session's own end, as a
    // call waiting for it would.
    if (conn) conn->AbandonCalls(client->ctx->Err());
  } else if (client->frameQueue.Size() > 0) {
    ZLOG_V(4, "Skipping frame forwarding to client {} ({}): disconnected before wireless poll ready", client->id,
           client->nodeID);
  }
  ZLOG_V(2, "Frame forwarder for client {} ({}) shutting down", client->id, client->nodeID);
}

void FramePath::forwardFrames(ClientConnection& c, FrameForwardRequest req, bool mayWait) {
  for (;;) {
    switch (processFrameForwardRequest(c, req, mayWait)) {
      case Forwarded::Started:
        return;
      case Forwarded::Busy:
        c.frameQueue.HandOff(std::move(req));
        return;
      case Forwarded::Done:
        break;
    }
    if (c.ctx->Done()) return;
    auto next = c.frameQueue.Next();
    if (!next) return;
    req = std::move(*next);
  }
}

FramePath::Forwarded FramePath::processFrameForwardRequest(ClientConnection& c, const FrameForwardRequest& req,
                                                           bool mayWait) {
  bool active;
  std::shared_ptr<rpc::Conn> conn;
  {
    std::shared_lock lock(c.mutex);
    active = c.active.load(std::memory_order_relaxed);
    conn = c.rpcConn;
  }
  if (!active || !conn) {
    ZLOG_V(4, "Skipping frame forwarding to client {} ({}): active={}, rpcConn={}", c.id, c.nodeID, active,
           conn ? "connected" : "<nil>");
    return Forwarded::Done;
  }
  // Only the forwarding task ever waits here: frames taken after an
  // injection ended come after the first poll, which raised the signal.
  if (!c.wirelessReadyCh.Wait(*c.ctx)) {
    ZLOG_V(4, "Skipping frame forwarding to client {} ({}): disconnected before wireless poll ready", c.id, c.nodeID);
    return Forwarded::Done;
  }
  const std::vector<uint8_t>& shared = *req.Message;
  if (shared.size() < types::NL_ATTR_OFFSET) {
    ZLOG_ERROR("Message too short for client {} ({}): {} bytes", c.id, c.nodeID, shared.size());
    return Forwarded::Done;
  }
  // The queued bytes are shared by every receiver of the frame, and so is
  // their rewrite when it was made once for all: this receiver's text is the
  // shared one with its signal written in. Otherwise the rewrite works on
  // this receiver's own copy. The live feed shows the copy once the
  // injection succeeded; without feed clients there is nothing to show.
  std::vector<uint8_t> own;
  std::vector<uint8_t> injected;
  size_t paramsSize = 0;
  if (req.Template) {
    if (feed::rpcapConnectionCount() > 0) own = netlink::withSignal(shared, req.SignalStrength);
    paramsSize = req.Template->base64.size() + 2;
  } else {
    own = shared;
    injected = netlink::modifyNetlinkSignal(own, req.SignalStrength);
    paramsSize = (injected.size() + 2) / 3 * 4 + 2;
  }
  // Base64 text needs no JSON escapes: it goes into the request as it is
  // encoded.
  const auto writeParams = [&](std::string& out) {
    out += '"';
    if (req.Template) {
      netlink::AppendSignalledBase64(out, *req.Template, req.SignalStrength);
    } else {
      common::text::Base64Append(out, injected);
    }
    out += '"';
  };

  const auto deadline = common::Clock::now() + kInjectFrameTimeout;
  // The copy waits with the queue for the injection's end (the live feed
  // shows it), so that the call's end carries nothing but its receiver.
  c.frameQueue.Begin(deadline, std::move(own));
  common::Error err;
  const auto end = conn->Start(
      *c.ctx, "injectFrame", paramsSize, writeParams, deadline, mayWait,
      [this, client = &c](common::Result<boost::json::value> r) {
        injectionEnded(*client, r ? common::Error() : r.error());
      },
      &err);
  switch (end) {
    case rpc::Conn::StartEnd::Written:
      return Forwarded::Started;
    case rpc::Conn::StartEnd::Busy:
      (void)c.frameQueue.End();
      return Forwarded::Busy;
    case rpc::Conn::StartEnd::Failed:
      break;
  }
  (void)c.frameQueue.End();
  injectionFailed(c, err);
  return Forwarded::Done;
}

void FramePath::injectionFailed(ClientConnection& c, const common::Error& err) {
  // Out of the air before the line: a frame sent once it is logged finds
  // the receiver gone.
  if (!isTemporaryInjectFrameError(err)) {
    std::unique_lock lock(c.mutex);
    c.active = false;
  }
  ZLOG_ERROR("Error calling injectFrame RPC on client {} (nodeid: {}): {}", c.id, c.nodeID, err);
}

void FramePath::injectionEnded(ClientConnection& c, const common::Error& err) {
  std::vector<uint8_t> copy = c.frameQueue.End();
  if (err) {
    injectionFailed(c, err);
  } else if (!copy.empty()) {
    // Empty: the feed had no client when the injection began.
    feed::broadcastFrameToRPcapFromNetlink(std::move(copy), unixSecondsNow());
  }
  if (c.ctx->Done()) return;
  // The next frame goes out from here, usually the receiver's connection
  // reader, which must not wait to write it (see rpc::Conn::Start).
  if (auto next = c.frameQueue.Next()) forwardFrames(c, std::move(*next), /*mayWait=*/false);
}

}  // namespace zephrin::server
