/*
 * Runs a single DHCPv4 client exchange. Run broadcasts a DISCOVER, then loops reading datagrams
 * from the transport, unwrapping UDP, decoding and checking each reply's header before handle
 * decides what the reply means in the current state. handle takes the first acceptable OFFER,
 * answers it with a REQUEST and then waits for an ACK or NAK from that same server. Apart from
 * Run's reset, setState is the one place state_ changes, and it also restarts the answer deadline,
 * so an ignored packet never buys more time. Results travel back through offer_, ack_ and
 * failure_, which Run clears at its start.
 */
#include "kavrin/dhcp/client.hpp"

#include <cstdlib>

#include "kavrin/dhcp/packet.hpp"

namespace kavrin::dhcp {

// A value outside the listed enumerators falls out of the switch and gets "?".
const char* StateName(DhcpState s) {
  switch (s) {
    case DhcpState::Init:
      return "init";
    case DhcpState::Selecting:
      return "selecting";
    case DhcpState::Requesting:
      return "requesting";
    case DhcpState::Bound:
      return "bound";
    case DhcpState::Stopped:
      return "stopped";
  }
  return "?";
}

Exchange::Exchange(Transport& transport, HardwareAddress mac, ExchangeSettings settings, common::log::Logger log)
    : transport_(transport), mac_(mac), settings_(std::move(settings)), log_(std::move(log)) {}

void Exchange::setState(DhcpState next) {
  // Returning early keeps a same-state call from pushing the deadline back.
  if (next == state_) return;
  log_.Debug("dhcp state", {{"from", StateName(state_)}, {"to", StateName(next)}});
  state_ = next;
  // Every waiting state waits for an answer to what was just sent.
  deadline_ = common::Clock::now() + settings_.readTimeout;
}

common::Error Exchange::send(common::Context& ctx, const Message& m) {
  auto datagram = WrapUdp(Encode(m), kUnspecified, kClientPort, kBroadcast, kServerPort);
  return transport_.Send(ctx, datagram, settings_.writeTimeout);
}

common::Result<Lease> Exchange::Run(common::Context& ctx, uint32_t xid) {
  // Clearing the last outcome lets one Exchange run again with a new id. state_ is set directly,
  // so no transition is logged and no deadline exists until the DISCOVER is out.
  xid_ = xid;
  offer_.reset();
  ack_.reset();
  failure_ = {};
  state_ = DhcpState::Init;

  if (auto err = send(ctx, MakeDiscover(xid_, mac_, settings_.requestedOptions))) {
    setState(DhcpState::Stopped);
    return err;
  }
  // Entering Selecting sets deadline_ to now plus readTimeout, for example now + 3000 ms with the
  // default settings.
  setState(DhcpState::Selecting);

  for (;;) {
    // deadline_ moves only in setState, so the packets skipped below by continue leave the limit
    // where it was.
    auto got = transport_.Receive(ctx, deadline_);
    if (!got) {
      const char* waiting = state_ == DhcpState::Selecting ? "no offer" : "no ack";
      // Only a time-out or a closed transport gets the "no offer"/"no ack" prefix, giving for
      // example "no offer: read: i/o timeout". A cancellation or any other error is returned
      // unchanged.
      auto err = got.error().Is(common::ErrorKind::Timeout) || got.error().Is(common::ErrorKind::Closed)
                     ? common::Wrapf(got.error(), "{}: {}", waiting, got.error().Message())
                     : got.error();
      setState(DhcpState::Stopped);
      return err;
    }
    auto udp = UnwrapUdp(got->bytes, kClientPort, got->checksumComplete);
    if (!udp.value) {
      log_.Debug("dhcp ignored packet", {{"reason", udp.reason}});
      continue;
    }
    auto message = Decode(udp.value->payload);
    if (!message) {
      log_.Debug("dhcp ignored packet", {{"reason", message.error()}});
      continue;
    }
    if (auto reason = VerifyReplyHeader(*message, xid_, mac_)) {
      log_.Debug("dhcp ignored packet", {{"reason", *reason}});
      continue;
    }
    // Restart and Stop both return failure_. After a NAK, state_ is left at Init, while after a
    // send failure it is Stopped.
    switch (handle(ctx, *message)) {
      case Verdict::Ignore:
      case Verdict::Advance:
        continue;
      case Verdict::Done:
        return Lease{*offer_, *ack_};
      case Verdict::Restart:
      case Verdict::Stop:
        return failure_;
    }
  }
}

Exchange::Verdict Exchange::handle(common::Context& ctx, const Message& m) {
  const auto type = *m.Type();
  switch (state_) {
    case DhcpState::Selecting: {
      if (type != MessageType::Offer) return Verdict::Ignore;
      auto server = DecodeAddress(m.Option(kOptionServerIdentifier));
      // RFC 2131 4.3.1: an OFFER names its server and an address.
      if (!server || m.yiaddr == kUnspecified) {
        log_.Debug("dhcp ignored packet", {{"reason", "offer without server or address"}});
        return Verdict::Ignore;
      }
      // The first acceptable OFFER wins. Later ones arrive while in Requesting and are ignored
      // there by type.
      offer_ = m;
      server_ = *server;
      if (auto err = send(ctx, MakeRequest(xid_, mac_, m, settings_.requestedOptions))) {
        failure_ = err;
        setState(DhcpState::Stopped);
        return Verdict::Stop;
      }
      setState(DhcpState::Requesting);
      return Verdict::Advance;
    }
    case DhcpState::Requesting: {
      if (type != MessageType::Ack && type != MessageType::Nak) return Verdict::Ignore;
      // Answers of other servers to our broadcast REQUEST are not ours.
      auto server = DecodeAddress(m.Option(kOptionServerIdentifier));
      // A reply with no server identifier is accepted; only one that names a different server is
      // dropped.
      if (server && *server != server_) {
        log_.Debug("dhcp ignored packet", {{"reason", "answer of another server"}});
        return Verdict::Ignore;
      }
      if (type == MessageType::Nak) {
        failure_ = common::Errorf("dhcp nak from {}", Ip4Text(server_));
        setState(DhcpState::Init);
        return Verdict::Restart;
      }
      ack_ = m;
      setState(DhcpState::Bound);
      return Verdict::Done;
    }
    case DhcpState::Init:
    case DhcpState::Bound:
    case DhcpState::Stopped:
      break;
  }
  // Packets are only read while waiting for an answer.
  log_.Error("dhcp exchange in impossible state", {{"state", StateName(state_)}});
  std::abort();
}

}  // namespace kavrin::dhcp
