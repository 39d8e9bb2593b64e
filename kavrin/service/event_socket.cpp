#include "kavrin/service/event_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/json/writer.hpp"
#include "common/text/errno_text.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

using namespace std::chrono_literals;

constexpr auto kPingInterval = 2s;
constexpr int64_t kMaxUnansweredPings = 5;
// A consumer that cannot take a line within this time is dropped, so that a
// client that stopped reading never holds up the producers.
constexpr auto kWriteDeadline = 5s;

const std::string kPingLine =
    R"({"error":null,"id":"00000000-0000-0000-0000-000000000000","action":"ping"})"
    "\n";

// Writes all of `data` or fails; gives up after kWriteDeadline or when the
// context is cancelled.
common::Error writeAll(common::Context& ctx, int fd, std::string_view data) {
  auto deadline = common::Clock::now() + kWriteDeadline;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return common::text::SysError("write", errno);
    auto left = deadline - common::Clock::now();
    if (left <= common::Clock::duration::zero()) return common::Error::New("write: i/o timeout");
    switch (common::WaitFd(ctx, fd, POLLOUT, left)) {
      case common::WaitResult::Ready: break;
      case common::WaitResult::Cancelled: return ctx.Err();
      case common::WaitResult::Timeout: return common::Error::New("write: i/o timeout");
      case common::WaitResult::Failed: return common::text::SysError("write", errno);
    }
  }
  return {};
}

std::string peerName(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      len > offsetof(sockaddr_un, sun_path) && addr.sun_path[0] != '\0') {
    // A path that fills sun_path has no NUL after it (and the length given
    // back may be past the structure): it ends at the structure's end.
    const size_t room = std::min<size_t>(len - offsetof(sockaddr_un, sun_path), sizeof addr.sun_path);
    return std::string(addr.sun_path, ::strnlen(addr.sun_path, room));
  }
  return "@";  // an unnamed UNIX peer, which is what clients normally are
}

}  // namespace

std::string Event::MarshalJSON() const {
  common::json::Writer w;
  w.BeginObject();
  w.Key("error");
  if (Error) {
    w.String(Error.Message());
  } else {
    w.Null();
  }
  w.Member("id", ID.String());
  w.Member("action", Action);
  if (!Data.empty()) {
    w.Key("data");
    w.BeginObject();
    for (const auto& [k, v] : Data) {  // std::map: ascending byte order
      w.Key(k);
      if (auto* s = std::get_if<std::string>(&v)) {
        w.String(*s);
      } else if (auto* i = std::get_if<int64_t>(&v)) {
        w.Int(*i);
      } else {
        w.BeginArray();
        for (const auto& t : std::get<std::vector<std::string>>(v)) w.String(t);
        w.EndArray();
      }
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Waits until the connection is hung up in both directions (POLLHUP: the
// peer closed or shut down both ways, or our own shutdown) or the service
// ends; then ends the consumer's writer.
void Kavrin::waitHangUp(eventConsumer& c) {
  for (;;) {
    struct pollfd p[2] = {{c.conn->Fd(), 0, 0}, {ctx_->WakeFd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || ctx_->Done() || (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
  }
  c.connected = false;
  c.socketCh.Close();
}

// ---- Kavrin's side of the event socket -------------------------------------

void Kavrin::sendEvent(Event ev) { eventCh_->Send(*ctx_, std::move(ev)); }

common::Error Kavrin::northboundEvents() {
  // A socket file left from an earlier run is replaced; a failed removal is
  // disregarded (the bind then says what is in the way). The socket of a
  // service that still runs is no leftover: taking it over would leave that
  // service's consumers without a way in, and its file would vanish again
  // when this one ends. Start-up fails instead.
  auto l = common::net::UnixListener::Listen(socketPath_, common::net::UnlinkUnlessServed);
  if (!l) return l.error();
  eventListener_ = std::move(l.value());
  log_.Info("event socket listening", {{"path", socketPath_}});
  wg_.Go("drain", [this] { drainEvents(); });
  wg_.Go("accept", [this] { acceptEvents(); });
  return {};
}

void Kavrin::acceptEvents() {
  for (;;) {
    auto c = eventListener_->Accept(*ctx_);
    if (!c) {
      // Shutdown closes the listener; a cancelled service stops accepting as well.
      bool quiet = c.error().Is(common::ErrorKind::Closed) || ctx_->Done();
      if (!quiet) log_.Error("accept", {{"err", c.error()}});
      break;
    }
    auto consumer = std::make_shared<eventConsumer>();
    consumer->conn = std::move(c.value());
    consumer->remote = peerName(consumer->conn->Fd());
    {
      std::unique_lock<std::shared_mutex> g(mu_);
      consumers_[consumer->conn->Fd()] = consumer;
    }
    // Logged once the consumer is in the table: from this line on it is
    // given every event.
    log_.Warn("connected", {{"from", consumer->remote}});
    // A consumer whose tasks cannot start costs only that consumer: it is
    // closed and the service goes on.
    std::string err = wg_.TryGo("event-ping", [this, consumer] { doEventPing(consumer); });
    if (err.empty()) {
      err = wg_.TryGo("event-loop", [this, consumer] { doEventLoop(consumer); });
      // The reader ends once the connection is down.
      if (!err.empty()) consumer->hangUp();
    }
    if (!err.empty()) {
      log_.Error("event consumer closed", {{"from", consumer->remote}, {"err", err}});
      std::unique_lock<std::shared_mutex> g(mu_);
      consumers_.erase(consumer->conn->Fd());
    }
  }
  log_.Debug("accept done");
  log_.Info("listener done");
  log_.Info("listener done-done");
}

void Kavrin::drainEvents() {
  auto drain = log_.WithGroup("drain");
  for (;;) {
    Event ev;
    if (!synthQueue_.empty()) {
      ev = std::move(synthQueue_.front());
      synthQueue_.pop_front();
    } else {
      auto next = eventCh_->Receive(*ctx_);
      if (!next) break;
      ev = std::move(*next);
    }
    if (handleSynthEvents(ev)) {
      log_.Info("synth", {{"action", ev.Action}});
      continue;
    }
    distribute(ev);
    // A loader's completion names its nodes only once their "create" is out.
    if (ev.Action == ActionCreate) announceCreate(ev.ID);
  }
  drain.Info("done");
}

void Kavrin::distribute(const Event& ev) {
  // Copy the table and hand out without the service lock, so that a slow
  // consumer never holds up the lookups of REST requests. A consumer whose
  // writer has ended has its queue closed, and Send returns at once.
  std::vector<eventConsumerPtr> targets;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    targets.reserve(consumers_.size());
    for (const auto& [fd, c] : consumers_) targets.push_back(c);
  }
  for (const auto& c : targets) c->socketCh.Send(*ctx_, ev);
}

bool Kavrin::handleSynthEvents(const Event& ev) {
  if (ev.Error && ev.Action != ActionImageLoadDone) {
    log_.Error("event", {{"action", ev.Action}, {"err", ev.Error}});
  }
  if (ev.Action == ActionImageLoadDone) return handleImageLoadDone(ev);
  return false;
}

void Kavrin::doEventLoop(std::shared_ptr<eventConsumer> c) {
  auto log = log_.With({{"consumer remote", c->remote}});
  auto nextTick = common::Clock::now() + kPingInterval;
  auto fail = [&](const common::Error& err) {
    c->connected = false;
    // A write cut short by the service's end is that end, not a failure of
    // the consumer.
    if (ctx_->Done()) {
      log.Info("ctx done");
      return;
    }
    if (err.Message().find("write: broken pipe") == std::string::npos) log.Error("write", {{"err", err}});
  };
  while (c->connected) {
    auto ev = c->socketCh.ReceiveUntil(*ctx_, nextTick);
    if (ctx_->Done()) {
      log.Info("ctx done");
      break;
    }
    if (ev) {
      if (auto err = writeAll(*ctx_, c->conn->Fd(), ev->MarshalJSON() + "\n")) fail(err);
      continue;
    }
    if (common::Clock::now() < nextTick) continue;
    nextTick += kPingInterval;
    if (auto err = writeAll(*ctx_, c->conn->Fd(), kPingLine)) {
      fail(err);
      continue;
    }
    int64_t pings = ++c->pings;
    if (pings > kMaxUnansweredPings) {
      c->connected = false;
    } else {
      log.Debug("ping sent", {{"pings", pings}});
    }
  }
  // However the writer ends, the connection goes down with it, which ends the
  // reader too.
  c->hangUp();
  log.Info("event consumer done");
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    consumers_.erase(c->conn->Fd());
  }
  c->socketCh.Close();
  log.Info("event consumer done-done");
}

void Kavrin::doEventPing(std::shared_ptr<eventConsumer> c) {
  auto log = log_.With({{"ping remote", c->remote}});
  // Only the start of a line matters ("pong"); the rest of an over-long line
  // is read and dropped rather than buffered.
  constexpr size_t kKeep = 4096;
  std::string line;
  bool overlong = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c->conn->Fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != ECONNRESET && errno != EPIPE && errno != ENOTCONN && errno != EBADF) {
        log.Error("ping", {{"err", common::text::SysError("read", errno)}});
      }
      break;
    }
    if (n == 0) {
      // End of input: a consumer that only half-closed is still served; once
      // the peer has hung up both directions (or our own shutdown did) the
      // writer is told at once rather than at its next ping.
      waitHangUp(*c);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (line.size() < kKeep) {
        line.append(part.substr(0, std::min(part.size(), kKeep - line.size())));
      } else {
        overlong = true;
      }
      chunk.remove_prefix(part.size());
      if (nl == std::string_view::npos) break;
      if (overlong && line.back() != '\n') line.push_back('\n');
      log.Debug("ping", {{"msg", line}});
      if (line.size() >= 4 && line.compare(0, 4, "pong") == 0) {
        log.Debug("pong");
        c->pings = 0;
      }
      line.clear();
      overlong = false;
    }
  }
  log.Info("ping done");
}

}  // namespace kavrin
