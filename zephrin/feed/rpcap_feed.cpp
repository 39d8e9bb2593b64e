#include "zephrin/feed/rpcap_feed.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/core/channel.hpp"
#include "common/core/ready_signal.hpp"
#include "common/http/websocket.hpp"
#include "common/text/errno_text.hpp"
#include "zephrin/api/reply.hpp"
#include "zephrin/netlink/hwsim_message.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::feed {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

using Record = std::shared_ptr<const std::string>;

// An encoded record with the number of its hand-off.
struct Stamped {
  uint64_t seq = 0;
  Record text;
};

// How long a closing connection waits for its client's end of the stream.
constexpr std::chrono::seconds kCloseTimeout{5};

// The records the fan-out takes together, at most, before it lets the
// connections' writes and reads run again. A connection writes in one turn
// what fits in its socket's outbox (64 KiB: about 20 records of the largest
// frames); a larger batch would fill its queue faster than it can empty it
// while the loop is busy, and the records past its queue are lost for it.
constexpr size_t kFanOutBatch = 16;

// How long injections gather after a round of the fan-out before the next
// round starts, at most. At high rates a round then finds many records, and
// a connection writes them together, in a few system calls; a round per
// injection would cost a wake-up of the loop, and a send on every
// connection, per record. After a quiet spell a round starts at once.
constexpr std::chrono::milliseconds kFanOutGather{1};

// The feed's loop, run by the fan-out task: every feed connection's
// WebSocket operations and the fan-out itself run on it, one thread, so
// the feed never takes more than that thread's share of the cores however
// many clients it has.
asio::io_context& feedLoop() {
  static auto* ioc = new asio::io_context(1);
  return *ioc;
}

double unixSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How a failed write is shown in the log.
std::string writeErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return "write: " + common::text::ErrnoText(ec.value());
  return ec.message();
}

// How a close message is shown in the log.
std::string closeText(const websocket::close_reason& r) {
  std::string text = fmt::format("websocket: close {}", static_cast<unsigned>(r.code));
  if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
  return text;
}

class RPcapConnection;
void addRPcapConnection(const std::shared_ptr<RPcapConnection>& c);
// Whether the loop takes new connections (its task runs and is not
// stopping); guarded by loopMu.
std::mutex loopMu;
bool loopOpen = false;

// One feed client. Everything but Attach, Start, Close's shutdown and the
// handler's wait runs on the feed's loop; the handlers of its operations
// hold the connection, so it outlives every one of them.
class RPcapConnection : public std::enable_shared_from_this<RPcapConnection> {
 public:
  RPcapConnection() = default;
  RPcapConnection(const RPcapConnection&) = delete;
  RPcapConnection& operator=(const RPcapConnection&) = delete;

  // How the client's side ended, set on the loop before `ended` is raised.
  struct End {
    error_code err;
    websocket::close_reason reason;
    bool tooBig = false;  // a message past kRPcapMessageLimit
  };

  // The request's thread: takes the accepted WebSocket (its socket on the
  // feed's loop).
  void Attach(std::unique_ptr<common::http::BatchingWebSocket> ws) {
    ws_ = std::move(ws);
    fd_ = ws_->fd();
    ws_->ws.text(true);
    // The feed bounds a client message itself (see startRead).
    ws_->ws.read_message_max(0);
    ws_->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
    // A closing handshake (the client's, ours after a message past the
    // limit, or Beast's after a frame that breaks the protocol) waits at
    // most kCloseTimeout for the client to end its side.
    ws_->ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::close) armCloseTimer();
    });
    ws_->ws.next_layer().OnTeardown([this] { armCloseTimer(); });
  }

  // The request's thread: on the loop, queues the test record first, joins
  // the set, and starts the writes and the read (so no record overtakes the
  // test record, and none handed off after it was written is missed).
  // Without a loop to take it (none runs, or it is stopping) the connection
  // ends at once.
  void Start(Record test) {
    std::lock_guard lock(loopMu);
    if (!loopOpen) {
      finish({});
      return;
    }
    asio::post(feedLoop(), [self = shared_from_this(), test = std::move(test)] {
      {
        // Posted before the stop, run after it: the stop did not see it.
        std::lock_guard lock(loopMu);
        if (!loopOpen) {
          self->finish({});
          return;
        }
      }
      // A write of the gathered records holds the connection until it ends.
      self->ws_->ws.next_layer().SetOwner(self);
      if (test) self->queue_.push_back(test);
      // Joined before the test record is written: a client that has it
      // gets every injection handed off after it (one handed off between
      // the write and the join would be lost to it).
      addRPcapConnection(self);
      self->pump();
      self->startRead();
      ZLOG_INFO("New rpcap WebSocket connection established");
      ZLOG_INFO("Sent test frame to rpcap connection");
    });
  }

  // The request's thread: waits until the connection has ended, and tells
  // how. Every connection ends on the loop, or at once in Start: when its
  // client goes, its socket is shut down (the request's context at the
  // server's shutdown, the fan-out, the loop's stop), or the loop stops.
  End WaitEnded() {
    (void)ended_.Wait(*common::Context::Background());
    return end_;
  }

  // The loop: the connection takes the records handed off from number `seq` on.
  void SetJoined(uint64_t seq) { joined_ = seq; }
  uint64_t Joined() const { return joined_; }

  // The loop: puts records on the queue, as many as fit, and starts
  // writing them; never waits. Gives the number that did not fit.
  size_t Enqueue(std::span<const Stamped> recs) {
    if (closed_) return recs.size();
    const size_t room = kRPcapQueueLimit - std::min(queue_.size(), kRPcapQueueLimit);
    const size_t n = std::min(room, recs.size());
    for (size_t i = 0; i < n; ++i) queue_.push_back(recs[i].text);
    pump();
    return recs.size() - n;
  }

  // Whether the client has stopped reading: the socket takes no more bytes
  // (or has failed). A full queue on a socket that still takes bytes is the
  // feed's own lag.
  bool Stalled() const {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0 || (p.revents & (POLLERR | POLLHUP)) != 0;
  }

  // Ends every operation of the connection; the loop, or any thread.
  void Close() {
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool Closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  // A message is read a buffer of kRPcapMessageLimit bytes at a time and
  // counted: once more than that has been read of one message, it is
  // answered with the close 1009, without reading the rest of it first.
  // What the client sends is not looked at.
  void startRead() {
    ws_->ws.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](const error_code& ec, size_t n) {
      if (ec) {
        self->finish({ec, self->ws_->ws.reason(), false});
        return;
      }
      self->messageBytes_ += n;
      if (self->messageBytes_ > kRPcapMessageLimit) {
        self->tooBig_ = true;
        // The closing handshake reads (and drops) the rest.
        self->armCloseTimer();
        self->ws_->ws.async_close(websocket::close_reason(websocket::close_code::too_big),
                                  [self](const error_code& cec) { self->finish({cec, {}, true}); });
        return;
      }
      if (self->ws_->ws.is_message_done()) self->messageBytes_ = 0;
      self->startRead();
    });
  }

  // The read has ended: so does the connection (a write still in flight
  // ends with the socket), and its handler is told how.
  void finish(End end) {
    closeTimer_.cancel();
    Close();
    end_ = std::move(end);
    ended_.Raise();
  }

  // Once: the limit counts from the start of the closing handshake.
  void armCloseTimer() {
    if (closeTimerArmed_) return;
    closeTimerArmed_ = true;
    closeTimer_.expires_after(kCloseTimeout);
    closeTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->Close();
    });
  }

  void pump() {
    if (writing_ || closed_ || tooBig_ || queue_.empty()) return;
    Record rec = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    ws_->ws.async_write(asio::buffer(*rec), [self = shared_from_this(), rec](const error_code& ec, size_t) {
      self->writing_ = false;
      const bool testRecord = self->writes_++ == 0;
      if (ec) {
        // A failure of the test record's write is not looked at, nor one
        // that our own close caused, nor a write the connection's end
        // cancelled before it began.
        const bool cancelled = ec == asio::error::operation_aborted || ec == websocket::error::closed;
        if (!testRecord && !self->closed_ && !cancelled)
          ZLOG_ERROR("Failed to send frame to rpcap connection: {}", writeErrorText(ec));
        self->Close();
        return;
      }
      self->pump();
    });
  }

  std::unique_ptr<common::http::BatchingWebSocket> ws_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
  common::ReadySignal ended_;
  End end_;  // written before ended_ is raised
  // The loop's.
  uint64_t joined_ = 0;
  std::deque<Record> queue_;
  asio::steady_timer closeTimer_{feedLoop()};
  bool closeTimerArmed_ = false;
  char rbuf_[kRPcapMessageLimit];
  size_t messageBytes_ = 0;  // read of the client's current message
  bool tooBig_ = false;
  bool writing_ = false;
  uint64_t writes_ = 0;
};

// The process's feed connections, guarded by rpcapMutex. `count` mirrors the
// set's size so that a broadcast without clients costs one atomic load.
std::shared_mutex rpcapMutex;
std::set<std::shared_ptr<RPcapConnection>>& rpcapConnections() {
  static auto* set = new std::set<std::shared_ptr<RPcapConnection>>();
  return *set;
}
std::atomic<size_t> rpcapCount{0};
// Handlers of "/rpcap" running, each holding one of kRPcapConnectionLimit
// slots from before its upgrade until its end.
std::atomic<size_t> rpcapSlots{0};

// An injection handed to the feed by the frame path, numbered.
struct Injection {
  std::vector<uint8_t> message;
  double timestamp = 0;
  uint64_t seq = 0;
};

// The feed's queue between the frame path and its loop: the message bytes
// it holds, the injections it had to drop, the number the next hand-off
// takes, and whether the loop has been asked to drain it.
struct HandOff {
  common::Channel<Injection> queue{kRPcapHandOffLimit};
  std::atomic<size_t> bytes{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> next{0};
  std::atomic<bool> drainPosted{false};
  // Records that found a reading client's queue full (the loop behind).
  std::atomic<uint64_t> lagged{0};
};
HandOff& handOff() {
  static auto* h = new HandOff();
  return *h;
}

void addRPcapConnection(const std::shared_ptr<RPcapConnection>& c) {
  c->SetJoined(handOff().next.load());
  size_t n;
  {
    std::unique_lock lock(rpcapMutex);
    rpcapConnections().insert(c);
    n = rpcapConnections().size();
    rpcapCount = n;
  }
  ZLOG_INFO("Added rpcap connection, total connections: {}", n);
}

void removeRPcapConnection(const std::shared_ptr<RPcapConnection>& c) {
  size_t n;
  {
    std::unique_lock lock(rpcapMutex);
    rpcapConnections().erase(c);
    n = rpcapConnections().size();
    rpcapCount = n;
  }
  ZLOG_INFO("Removed rpcap connection, total connections: {}", n);
}

common::Result<std::string> encode(const FrameData& f) {
  common::json::Writer w;
  f.WriteJSON(w);
  if (auto err = w.Err()) return err;
  return w.Take();
}

// Steps 3 and 4 of the broadcast: the record of one injection, added to
// `out`; none for a message without a frame attribute.
void addRecord(std::vector<Stamped>& out, const Injection& in) {
  const auto info = netlink::extractHwsimFrameInfo(in.message);
  if (!info) return;
  auto text = encode(FrameData{info->FrameData, in.timestamp, info->Frequency, info->Signal, info->Rate});
  if (!text) {
    ZLOG_ERROR("Failed to marshal frame for rpcap: {}", text.error());
    return;
  }
  out.push_back({in.seq, std::make_shared<const std::string>(std::move(*text))});
}

// Step 5, on the loop: the records on every connection's queue, each
// connection given those handed off after it joined. A connection whose
// queue is full while its socket takes no more has a client that stopped
// reading: it is closed and removed. One whose socket still takes bytes is
// only behind the loop: what does not fit is dropped for it.
void fanOut(const std::vector<Stamped>& batch) {
  if (batch.empty()) return;
  std::vector<std::shared_ptr<RPcapConnection>> full;
  {
    std::shared_lock lock(rpcapMutex);
    for (const auto& c : rpcapConnections()) {
      if (c->Closed()) continue;  // its handler is about to remove it
      std::span<const Stamped> recs(batch);
      std::vector<Stamped> since;  // for a connection that joined during the batch
      const uint64_t joined = c->Joined();
      if (std::any_of(batch.begin(), batch.end(), [joined](const Stamped& r) { return r.seq < joined; })) {
        std::copy_if(batch.begin(), batch.end(), std::back_inserter(since),
                     [joined](const Stamped& r) { return r.seq >= joined; });
        if (since.empty()) continue;
        recs = since;
      }
      const size_t left = c->Enqueue(recs);
      if (left == 0) continue;
      if (c->Stalled()) {
        ZLOG_ERROR("Failed to send frame to rpcap connection: queue full");
        c->Close();
        full.push_back(c);
      } else {
        handOff().lagged.fetch_add(left, std::memory_order_relaxed);
      }
    }
  }
  for (const auto& c : full) removeRPcapConnection(c);
}

// The loop's: when the last round of the fan-out started, and the timer
// of a round that waits for kFanOutGather to pass since then.
std::chrono::steady_clock::time_point lastRound{};
asio::steady_timer& gatherTimer() {
  static auto* timer = new asio::steady_timer(feedLoop());
  return *timer;
}

// On the loop: takes up to kFanOutBatch handed-off injections and fans
// them out; asks for the next round at once while more wait.
void drain() {
  HandOff& h = handOff();
  h.drainPosted = false;
  const auto now = std::chrono::steady_clock::now();
  lastRound = now;
  std::vector<Stamped> batch;
  bool more = false;
  while (auto in = h.queue.TryReceive()) {
    h.bytes.fetch_sub(in->message.size(), std::memory_order_relaxed);
    addRecord(batch, *in);
    if (batch.size() >= kFanOutBatch) {
      more = true;
      break;
    }
  }
  static auto lastDropReport = std::chrono::steady_clock::time_point{};
  fanOut(batch);
  if ((h.dropped.load(std::memory_order_relaxed) != 0 || h.lagged.load(std::memory_order_relaxed) != 0) &&
      now - lastDropReport >= std::chrono::seconds(1)) {
    lastDropReport = now;
    ZLOG_WARNING("rpcap feed behind: {} frames dropped for every client, {} records for clients behind",
                 h.dropped.exchange(0), h.lagged.exchange(0));
  }
  if (more) {
    // Behind: the next round starts at once, also one a hand-off asked for.
    lastRound = {};
    if (!h.drainPosted.exchange(true)) asio::post(feedLoop(), drain);
  }
}

// On the loop, asked for by a hand-off: a round now, or once kFanOutGather
// has passed since the last one. Until it runs, the hand-offs meanwhile ask
// for none (drainPosted stays set), so they cost the loop no wake-up.
void scheduleRound() {
  const auto due = lastRound + kFanOutGather;
  if (std::chrono::steady_clock::now() >= due) {
    drain();
    return;
  }
  gatherTimer().expires_at(due);
  // Nothing cancels the timer: at the loop's stop, its run waits out the
  // rest of the millisecond.
  gatherTimer().async_wait([](const error_code&) { drain(); });
}

// Takes one of the feed's connection slots; false when all are taken.
bool takeSlot() {
  size_t n = rpcapSlots.load();
  do {
    if (n >= kRPcapConnectionLimit) return false;
  } while (!rpcapSlots.compare_exchange_weak(n, n + 1));
  return true;
}

}  // namespace

void FrameData::WriteJSON(common::json::Writer& w) const {
  w.BeginObject();
  w.Key("data");
  w.Base64(Data);
  w.Member("timestamp", Timestamp);
  w.Member("length", static_cast<uint64_t>(Data.size()));
  w.Member("frequency", static_cast<uint64_t>(Frequency));
  w.Member("signal", static_cast<int64_t>(Signal));
  w.Member("rate", static_cast<uint64_t>(Rate));
  w.EndObject();
}

size_t rpcapConnectionCount() { return rpcapCount.load(); }

void handleRPcapWebSocket(common::http::ResponseWriter& w, common::http::Request& r) {
  if (!takeSlot()) {
    ZLOG_WARNING("Refused rpcap connection: limit of {} connections reached", kRPcapConnectionLimit);
    // The refused connection does not stay to hold one of the server's threads.
    w.Header().set("Connection", "close");
    api::WriteJSONData(w, 503,
                       api::JSONdata{{}, fmt::format("too many rpcap connections (limit {})", kRPcapConnectionLimit), 503});
    return;
  }
  // Given back before the removal's log line, so that a client that sees
  // it finds the slot free; at the latest when the handler returns.
  struct SlotRelease {
    bool held = true;
    void operator()() {
      if (held) rpcapSlots.fetch_sub(1);
      held = false;
    }
    ~SlotRelease() { (*this)(); }
  } releaseSlot;

  auto conn = std::make_shared<RPcapConnection>();
  auto ws = common::http::AcceptBatchingWebSocket(w, r, feedLoop());
  if (!ws) {
    ZLOG_ERROR("Failed to upgrade WebSocket connection: {}", ws.error());
    return;
  }
  conn->Attach(std::move(*ws));

  // The test record goes first, before any broadcast can reach the connection.
  static const uint8_t kTestData[] = {'t', 'e', 's', 't', ' ', 'f', 'r', 'a', 'm', 'e', ' ', 'd', 'a', 't', 'a'};
  auto test = encode(FrameData{kTestData, unixSecondsNow(), 0, 0, 0});
  conn->Start(test ? std::make_shared<const std::string>(std::move(*test)) : nullptr);

  const RPcapConnection::End end = conn->WaitEnded();
  if (end.tooBig) {
    ZLOG_ERROR("WebSocket error: websocket: read limit exceeded");
  } else if (end.err == websocket::error::closed || end.reason.code != websocket::close_code::none) {
    // A close message ended the read (also when the client then did not
    // end its side in time).
    if (end.reason.code != websocket::close_code::going_away && end.reason.code != websocket::close_code::abnormal) {
      ZLOG_ERROR("WebSocket error: {}", closeText(end.reason));
    }
  }
  ZLOG_INFO("rpcap WebSocket connection closed");
  releaseSlot();
  removeRPcapConnection(conn);
  // The socket closes with the last reference: here, or on the loop.
}

void broadcastFrameToRPcapFromNetlink(std::vector<uint8_t> message, double timestamp) {
  if (rpcapCount.load(std::memory_order_relaxed) == 0) return;
  HandOff& h = handOff();
  const size_t size = message.size();
  // Numbered before it goes in: a connection that joins from here on does
  // not get it.
  const uint64_t seq = h.next.fetch_add(1);
  if (h.bytes.fetch_add(size, std::memory_order_relaxed) + size > kRPcapHandOffBytes ||
      !h.queue.TrySend(Injection{std::move(message), timestamp, seq})) {
    h.bytes.fetch_sub(size, std::memory_order_relaxed);
    h.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!h.drainPosted.exchange(true)) asio::post(feedLoop(), scheduleRound);
}

void runRPcapFanout(common::Context& ctx) {
  // One loop per process: a second server's task (tests) leaves it to the first.
  static std::mutex runner;
  std::unique_lock<std::mutex> mine(runner, std::try_to_lock);
  if (!mine) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    ctx.CondWait(cv, lock, [] { return false; });
    return;
  }
  asio::io_context& loop = feedLoop();
  loop.restart();
  {
    std::lock_guard lock(loopMu);
    loopOpen = true;
  }
  auto work = asio::make_work_guard(loop);
  // At the stop every connection is ended; the loop then runs out of work
  // once their operations have ended, and the task with it.
  common::CancelRegistration stop = ctx.OnCancel([&] {
    asio::post(loop, [&] {
      {
        std::lock_guard lock(loopMu);
        loopOpen = false;
      }
      std::vector<std::shared_ptr<RPcapConnection>> all;
      {
        std::shared_lock lock(rpcapMutex);
        all.assign(rpcapConnections().begin(), rpcapConnections().end());
      }
      for (const auto& c : all) c->Close();
      work.reset();
    });
  });
  loop.run();
  stop.Reset();
}

}  // namespace zephrin::feed
