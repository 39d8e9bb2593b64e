// One DHCPv4 exchange of a client without an address (RFC 2131 section
// 4.4.1): DISCOVER, OFFER, REQUEST, ACK, as one state machine.
//
//   Init --DISCOVER sent--> Selecting --OFFER, REQUEST sent--> Requesting
//   Requesting --ACK--> Bound          (the exchange succeeded)
//   Requesting --NAK--> Init           (the exchange failed; the caller may start over)
//   any --time-out, send failure, cancellation--> Stopped
//
// Each packet has its own time limits: the send may wait `writeTimeout` for
// room, and the answer must arrive within `readTimeout` after it was sent.
// A packet that is not an answer to this exchange (another transaction,
// another client, a wrong type, a bad header) is ignored without extending
// that limit. There is no retransmission inside an exchange; the caller
// repeats whole exchanges. The exchange ends early when its context is
// cancelled. The lease is not renewed, rebound or released.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/core/context.hpp"
#include "common/log/log.hpp"
#include "kavrin/dhcp/message.hpp"
#include "kavrin/dhcp/transport.hpp"

namespace kavrin::dhcp {

enum class DhcpState {
  Init,        // nothing sent in this exchange yet (RFC 2131 4.4: INIT)
  Selecting,   // DISCOVER sent; waiting for an OFFER (SELECTING)
  Requesting,  // REQUEST sent for the chosen OFFER; waiting for ACK or NAK (REQUESTING)
  Bound,       // the ACK arrived (BOUND); the exchange is complete
  Stopped,     // the exchange ended without a lease
};
const char* StateName(DhcpState s);

struct ExchangeSettings {
  // RFC 2131 4.1 leaves the retransmission timing to the client; one packet
  // gets 3 s each way, and the caller retries the whole exchange.
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  Bytes requestedOptions = kRequestedOptions;
};

// The two answers of a successful exchange.
struct Lease {
  Message offer;
  Message ack;
};

class Exchange {
 public:
  // `transport` and `log` must outlive the exchange; the log gets only
  // debug records (state changes, ignored packets).
  Exchange(Transport& transport, HardwareAddress mac, ExchangeSettings settings, common::log::Logger log);

  // Runs one exchange with transaction id `xid`. Fails with "no offer: ...",
  // "no ack: ...", "dhcp nak from <server>", a send failure, or the
  // context's error.
  common::Result<Lease> Run(common::Context& ctx, uint32_t xid);

  DhcpState state() const { return state_; }

 private:
  // What one received packet does to the exchange.
  enum class Verdict {
    Ignore,   // not for this exchange or not expected now: keep waiting
    Advance,  // moved on to the next state: wait for its answer
    Done,     // the ACK arrived
    Restart,  // the server refused (NAK): this exchange has failed
    Stop,     // a send failed: the exchange cannot go on
  };

  // The one place the state changes.
  void setState(DhcpState next);
  common::Error send(common::Context& ctx, const Message& m);
  Verdict handle(common::Context& ctx, const Message& m);

  Transport& transport_;
  HardwareAddress mac_;
  ExchangeSettings settings_;
  common::log::Logger log_;
  DhcpState state_ = DhcpState::Init;
  uint32_t xid_ = 0;
  common::Clock::time_point deadline_{};  // for the answer being waited for
  std::optional<Message> offer_;
  std::optional<Message> ack_;
  Ip4 server_{};           // the chosen server (option 54 of the OFFER)
  common::Error failure_;  // why the exchange stopped or restarted
};

}  // namespace kavrin::dhcp
