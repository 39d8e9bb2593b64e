#include "zephrin/feed/rpcap_feed.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/core/channel.hpp"
#include "common/http/websocket.hpp"
#include "common/proc/priority.hpp"
#include "common/text/base64.hpp"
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

double unixSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The feed's threads (the fan-out and each connection's owner) are batch
// work below the radios' own requests (rpc workers run at 10 above the
// default).
constexpr int kRPcapNice = 15;

// How long a closing connection waits for its client's end of the stream.
constexpr std::chrono::seconds kCloseTimeout{5};

// How a failed write is shown in the log.
std::string writeErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return "write: " + common::text::ErrnoText(ec.value());
  return ec.message();
}

// One feed client. Its owner (the handler's thread) runs `ioc`, on which
// every operation of the WebSocket runs; other threads only queue records
// (Enqueue) and end the connection (Close).
class RPcapConnection {
 public:
  RPcapConnection() = default;
  RPcapConnection(const RPcapConnection&) = delete;
  RPcapConnection& operator=(const RPcapConnection&) = delete;

  // Takes the accepted WebSocket; before any other call.
  void Attach(std::unique_ptr<common::http::WebSocket> ws) {
    ws_ = std::move(ws);
    fd_ = ws_->ws.next_layer().native_handle();
    ws_->ws.text(true);
    // The feed bounds a client message itself (see startRead).
    ws_->ws.read_message_max(0);
    ws_->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
    // A closing handshake (the client's, or ours after a message past the
    // limit) waits at most kCloseTimeout for the client to end its side.
    ws_->ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::close) armCloseTimer();
    });
  }
  asio::io_context& ioc() { return ioc_; }

  // The connection takes the records handed off from number `seq` on; set
  // before it joins the set.
  void SetJoined(uint64_t seq) { joined_ = seq; }
  uint64_t Joined() const { return joined_; }

  // Puts records on the queue for the owner; never waits. False when they
  // do not all fit (or the connection is closed): nothing is queued then.
  bool Enqueue(std::span<const Stamped> recs) {
    if (closed_.load(std::memory_order_relaxed)) return false;
    {
      std::lock_guard lock(queueMu_);
      if (queue_.size() + recs.size() > kRPcapQueueLimit) return false;
      for (const auto& r : recs) queue_.push_back(r.text);
    }
    if (!kicked_.exchange(true)) asio::post(ioc_, [this] { pump(); });
    return true;
  }

  // Ends every operation of the connection; any thread.
  void Close() {
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool Closed() const { return closed_.load(std::memory_order_relaxed); }

  // The owner: serves the connection until its read ends; gives how it ended.
  error_code Run() {
    startRead();
    ioc_.run();
    return readErr_;
  }
  websocket::close_reason CloseReason() const { return ws_->ws.reason(); }
  // The client sent a message past kRPcapMessageLimit (after Run).
  bool TooBig() const { return tooBig_; }

 private:
  // A message is read a buffer of kRPcapMessageLimit bytes at a time and
  // counted: once more than that has been read of one message, it is
  // answered with the close 1009, without reading the rest of it first.
  // What the client sends is not looked at.
  void startRead() {
    ws_->ws.async_read_some(asio::buffer(rbuf_), [this](const error_code& ec, size_t n) {
      if (ec) {
        readErr_ = ec;
        ended();
        return;
      }
      messageBytes_ += n;
      if (messageBytes_ > kRPcapMessageLimit) {
        tooBig_ = true;
        // The closing handshake reads (and drops) the rest.
        armCloseTimer();
        ws_->ws.async_close(websocket::close_reason(websocket::close_code::too_big), [this](const error_code& cec) {
          readErr_ = cec;
          ended();
        });
        return;
      }
      if (ws_->ws.is_message_done()) messageBytes_ = 0;
      startRead();
    });
  }

  // The read has ended: so does the connection. A write still in flight
  // ends with the socket, and with it the run.
  void ended() {
    closeTimer_.cancel();
    Close();
  }

  void armCloseTimer() {
    closeTimer_.expires_after(kCloseTimeout);
    closeTimer_.async_wait([this](const error_code& ec) {
      if (!ec) Close();
    });
  }

  void pump() {
    kicked_ = false;
    if (writing_ || closed_ || tooBig_) return;
    Record rec;
    {
      std::lock_guard lock(queueMu_);
      if (queue_.empty()) return;
      rec = std::move(queue_.front());
      queue_.pop_front();
    }
    writing_ = true;
    ws_->ws.async_write(asio::buffer(*rec), [this, keep = rec](const error_code& ec, size_t) {
      writing_ = false;
      const bool testRecord = writes_++ == 0;
      if (ec) {
        // A failure of the test record's write is not looked at, nor one
        // that our own close caused, nor a write the connection's end
        // cancelled before it began.
        const bool cancelled = ec == asio::error::operation_aborted || ec == websocket::error::closed;
        if (!testRecord && !closed_ && !cancelled)
          ZLOG_ERROR("Failed to send frame to rpcap connection: {}", writeErrorText(ec));
        Close();
        return;
      }
      pump();
    });
  }

  // Declared first, destroyed last: the stream's socket lives on it.
  asio::io_context ioc_;
  std::unique_ptr<common::http::WebSocket> ws_;
  int fd_ = -1;
  uint64_t joined_ = 0;
  std::mutex queueMu_;
  std::deque<Record> queue_;  // guarded by queueMu_
  std::atomic<bool> kicked_{false};
  std::atomic<bool> closed_{false};
  // The owner's.
  asio::steady_timer closeTimer_{ioc_};
  char rbuf_[kRPcapMessageLimit];
  size_t messageBytes_ = 0;  // read of the client's current message
  bool tooBig_ = false;
  bool writing_ = false;
  uint64_t writes_ = 0;
  error_code readErr_;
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

void addRPcapConnection(const std::shared_ptr<RPcapConnection>& c) {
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

// The records the fan-out takes together, at most: each connection is
// woken once per batch.
constexpr size_t kFanOutBatch = 64;

// An injection handed to the feed by the frame path, numbered.
struct Injection {
  std::vector<uint8_t> message;
  double timestamp = 0;
  uint64_t seq = 0;
};

// The feed's queue between the frame path and the fan-out task, with the
// message bytes it holds, the injections it had to drop and the number the
// next hand-off takes.
struct HandOff {
  common::Channel<Injection> queue{kRPcapHandOffLimit};
  std::atomic<size_t> bytes{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> next{0};
};
HandOff& handOff() {
  static auto* h = new HandOff();
  return *h;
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

// Step 5: the records on every connection's queue, each connection given
// those handed off after it joined.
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
      if (!c->Enqueue(recs)) {
        ZLOG_ERROR("Failed to send frame to rpcap connection: queue full");
        c->Close();
        full.push_back(c);
      }
    }
  }
  for (const auto& c : full) removeRPcapConnection(c);
}

// How a close message is shown in the log.
std::string closeText(const websocket::close_reason& r) {
  std::string text = fmt::format("websocket: close {}", static_cast<unsigned>(r.code));
  if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
  return text;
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
  w.Member("data", common::text::Base64Encode(Data));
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
  auto ws = common::http::AcceptWebSocket(w, r, &conn->ioc());
  if (!ws) {
    ZLOG_ERROR("Failed to upgrade WebSocket connection: {}", ws.error());
    return;
  }
  conn->Attach(std::move(*ws));
  // The thread is this connection's alone from here on (the server gave the
  // connection up): it takes the cores only as far as the frame path leaves
  // them. Failing leaves it at the default priority, nothing worse.
  (void)common::proc::MakeThisThreadBatchWork(kRPcapNice);

  // The test record goes first, before any broadcast can reach the connection.
  static const uint8_t kTestData[] = {'t', 'e', 's', 't', ' ', 'f', 'r', 'a', 'm', 'e', ' ', 'd', 'a', 't', 'a'};
  auto test = encode(FrameData{kTestData, unixSecondsNow(), 0, 0, 0});
  if (test) {
    const Stamped rec{0, std::make_shared<const std::string>(std::move(*test))};
    conn->Enqueue(std::span(&rec, 1));
  }
  conn->SetJoined(handOff().next.load());
  addRPcapConnection(conn);
  ZLOG_INFO("New rpcap WebSocket connection established");
  ZLOG_INFO("Sent test frame to rpcap connection");

  const error_code ec = conn->Run();
  const websocket::close_reason reason = conn->CloseReason();
  if (conn->TooBig()) {
    ZLOG_ERROR("WebSocket error: websocket: read limit exceeded");
  } else if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
    // A close message ended the read (also when the client then did not
    // end its side in time).
    if (reason.code != websocket::close_code::going_away && reason.code != websocket::close_code::abnormal) {
      ZLOG_ERROR("WebSocket error: {}", closeText(reason));
    }
  }
  ZLOG_INFO("rpcap WebSocket connection closed");
  releaseSlot();
  removeRPcapConnection(conn);
  // The socket closes with the last reference: here, or in a fan-out that
  // still holds the connection.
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
  }
}

void runRPcapFanout(common::Context& ctx) {
  (void)common::proc::MakeThisThreadBatchWork(kRPcapNice);
  HandOff& h = handOff();
  std::vector<Stamped> batch;
  auto lastDropReport = std::chrono::steady_clock::time_point{};
  while (auto first = h.queue.Receive(ctx)) {
    batch.clear();
    std::optional<Injection> in = std::move(first);
    // Everything handed off meanwhile goes out together: one enqueue per
    // connection for the batch.
    while (in) {
      h.bytes.fetch_sub(in->message.size(), std::memory_order_relaxed);
      addRecord(batch, *in);
      in = batch.size() < kFanOutBatch ? h.queue.TryReceive() : std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (h.dropped.load(std::memory_order_relaxed) != 0 && now - lastDropReport >= std::chrono::seconds(1)) {
      lastDropReport = now;
      ZLOG_WARNING("rpcap feed behind, frames dropped: {}", h.dropped.exchange(0));
    }
    fanOut(batch);
  }
}

}  // namespace zephrin::feed
