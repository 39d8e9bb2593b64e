#include "zephrin/feed/rpcap_feed.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/core/channel.hpp"
#include "common/http/websocket.hpp"
#include "common/text/base64.hpp"
#include "zephrin/netlink/hwsim_message.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::feed {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

using Record = std::shared_ptr<const std::string>;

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
    ws_->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
  }
  asio::io_context& ioc() { return ioc_; }

  // Puts a record on the queue for the owner; never waits. False when the
  // queue is full (or the connection closed).
  bool Enqueue(Record rec) {
    if (closed_.load(std::memory_order_relaxed)) return false;
    if (!queue_.TrySend(std::move(rec))) return false;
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

 private:
  void startRead() {
    ws_->ws.async_read(rbuf_, [this](const error_code& ec, size_t) {
      if (ec) {
        readErr_ = ec;
        // A write still in flight ends with the socket, and with it the run.
        Close();
        return;
      }
      rbuf_.consume(rbuf_.size());  // what the client sends is not looked at
      startRead();
    });
  }

  void pump() {
    kicked_ = false;
    if (writing_ || closed_) return;
    auto rec = queue_.TryReceive();
    if (!rec) return;
    writing_ = true;
    ws_->ws.async_write(asio::buffer(**rec), [this, keep = *rec](const error_code& ec, size_t) {
      writing_ = false;
      if (ec) {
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
  common::Channel<Record> queue_{kRPcapQueueLimit};
  std::atomic<bool> kicked_{false};
  std::atomic<bool> closed_{false};
  // The owner's.
  boost::beast::flat_buffer rbuf_;
  bool writing_ = false;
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

double unixSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

common::Result<std::string> encode(const FrameData& f) {
  common::json::Writer w;
  f.WriteJSON(w);
  if (auto err = w.Err()) return err;
  return w.Take();
}

// How a close message is shown in the log.
std::string closeText(const websocket::close_reason& r) {
  std::string text = fmt::format("websocket: close {}", static_cast<unsigned>(r.code));
  if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
  return text;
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
  auto conn = std::make_shared<RPcapConnection>();
  auto ws = common::http::AcceptWebSocket(w, r, &conn->ioc());
  if (!ws) {
    ZLOG_ERROR("Failed to upgrade WebSocket connection: {}", ws.error());
    return;
  }
  conn->Attach(std::move(*ws));

  // The test record goes first, before any broadcast can reach the connection.
  static const uint8_t kTestData[] = {'t', 'e', 's', 't', ' ', 'f', 'r', 'a', 'm', 'e', ' ', 'd', 'a', 't', 'a'};
  auto test = encode(FrameData{kTestData, unixSecondsNow(), 0, 0, 0});
  if (test) conn->Enqueue(std::make_shared<const std::string>(std::move(*test)));
  addRPcapConnection(conn);
  ZLOG_INFO("New rpcap WebSocket connection established");
  ZLOG_INFO("Sent test frame to rpcap connection");

  const error_code ec = conn->Run();
  if (ec == websocket::error::closed) {
    const websocket::close_reason reason = conn->CloseReason();
    if (reason.code != websocket::close_code::going_away && reason.code != websocket::close_code::abnormal) {
      ZLOG_ERROR("WebSocket error: {}", closeText(reason));
    }
  }
  ZLOG_INFO("rpcap WebSocket connection closed");
  removeRPcapConnection(conn);
  // The socket closes with the last reference: here, or in a broadcast that
  // still holds the connection.
}

void broadcastFrameToRPcapFromNetlink(std::span<const uint8_t> message, double timestamp) {
  if (rpcapCount.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::shared_ptr<RPcapConnection>> full;
  {
    std::shared_lock lock(rpcapMutex);
    if (rpcapConnections().empty()) return;
    const auto info = netlink::extractHwsimFrameInfo(message);
    if (!info) return;
    auto text = encode(FrameData{info->FrameData, timestamp, info->Frequency, info->Signal, info->Rate});
    if (!text) {
      ZLOG_ERROR("Failed to marshal frame for rpcap: {}", text.error());
      return;
    }
    const Record rec = std::make_shared<const std::string>(std::move(*text));
    for (const auto& c : rpcapConnections()) {
      if (c->Closed()) continue;  // its handler is about to remove it
      if (!c->Enqueue(rec)) {
        ZLOG_ERROR("Failed to send frame to rpcap connection: queue full");
        c->Close();
        full.push_back(c);
      }
    }
  }
  for (const auto& c : full) removeRPcapConnection(c);
}

}  // namespace zephrin::feed
