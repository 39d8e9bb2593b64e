#include "zephrin/capture/mux/pcap_mux.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstring>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/net/dial.hpp"
#include "common/text/errno_text.hpp"

namespace zephrin::capture {

namespace {

namespace log = common::log;

// The classic pcap global header: magic a1b2c3d4 (microseconds), version
// 2.4, zone 0, accuracy 0, snap length 65535, link type in the last byte.
constexpr std::array<uint8_t, 24> kPCAPHeader = {0xa1, 0xb2, 0xc3, 0xd4, 0x00, 0x02, 0x00, 0x04,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};
constexpr size_t kStartLen = kUUIDSize + kPCAPHeader.size();  // 40

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::string hexDump(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", p[i]);
  }
  return out;
}

}  // namespace

uint32_t linkTypeForEncap(const std::string& encap) {
  static const std::map<std::string, uint32_t> kTable = {
      {"ethernet", 1}, {"ax25", 3},    {"slip", 8},        {"ppp", 9},     {"ppp_hdlc", 50},
      {"pppoe", 51},   {"c_hdlc", 104}, {"ieee802_11", 105}, {"frelay", 107}, {"radiotap", 127},
  };
  auto it = kTable.find(encap);
  return it == kTable.end() ? 1 : it->second;
}

PCAPmux::PCAPmux(common::ContextPtr c, std::string address, common::TaskGroup& t, Options o)
    : ctx(std::move(c)), controller(std::move(address)), tasks(t), opts(std::move(o)) {
  // TLS when the controller's port is 443; a port that merely holds the
  // digits (":4430", ":44383") is plain.
  const bool tls = controller.size() >= 4 && controller.compare(controller.size() - 4, 4, ":443") == 0;
  url_ = (tls ? "wss://" : "ws://") + controller + kDemuxPath;
  if (!opts.socketDir.empty() && opts.socketDir.back() != '/') opts.socketDir += '/';
}

void PCAPmux::Start() {
  tasks.Go("pcapmux", [this] { WebsocketToDemux(); });
}

// --- Streams ---------------------------------------------------------------------------

void PCAPmux::AddCaptureStream(const std::string& encap, const UUIDBytes& key) {
  const std::string ckey = uuidText(key);
  const std::string path = opts.socketDir + ckey + ".sock";
  auto conn = common::net::DialUnix(*ctx, path, SOCK_SEQPACKET);
  if (!conn) {
    log::Default().Info("Unable to connect to uds packet stream", {{"ckey", ckey}, {"err", conn.error()}});
    return;
  }
  auto s = std::make_shared<socket>();
  s->conn = std::shared_ptr<common::net::FdConn>(std::move(*conn));
  s->buf = std::make_shared<StreamBuffer>();
  auto buf = s->buf;
  std::shared_ptr<socket> old;
  {
    std::lock_guard<std::mutex> g(lock);
    auto& slot = sockets[key];
    old = std::move(slot);
    slot = s;
  }
  if (old) {
    log::Default().Warn("Replacing previous stale socket", {{"ckey", ckey}});
    std::lock_guard<std::mutex> g(lock);
    // Its reader wakes and ends; the descriptor closes with its reader.
    if (old->conn) old->conn->Shutdown();
  }
  std::string err = buf->wake < 0 ? "eventfd: " + common::text::ErrnoText(buf->wakeErrno) : "";
  if (err.empty()) {
    err = tasks.TryGo("pcapmux-stream", [this, s, buf, encap, key] { streamReader(s, buf, encap, key); });
  }
  if (!err.empty()) {
    // No reader for it: the stream is not forwarded, the capture session
    // itself goes on and ends at its limits.
    log::Default().Error("Unable to start uds packet stream reader", {{"ckey", ckey}, {"err", err}});
    std::lock_guard<std::mutex> g(lock);
    s->conn.reset();
    s->buf.reset();
    return;
  }
  log::Default().Info("Added socket to websocket forwarder to dispatcher", {{"socket_addr", path}});
}

PCAPmux::StreamBuffer::StreamBuffer()
    : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wakeErrno(wake < 0 ? errno : 0) {}

PCAPmux::StreamBuffer::~StreamBuffer() {
  if (wake >= 0) ::close(wake);
}

namespace {

void signalFd(int fd) {
  const uint64_t one = 1;
  // A full counter is readable all the same.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drainFd(int fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

}  // namespace

void PCAPmux::EndCaptureStream(const UUIDBytes& key) {
  std::shared_ptr<StreamBuffer> buf;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = sockets.find(key);
    if (it == sockets.end() || !it->second->conn) return;
    buf = it->second->buf;
  }
  std::lock_guard<std::mutex> g(handMu);
  buf->released = true;
  signalFd(buf->wake);
}

PCAPmux::HandOver PCAPmux::handOver(const std::shared_ptr<StreamBuffer>& buf, size_t len) {
  {
    std::lock_guard<std::mutex> g(handMu);
    buf->len = len;
    buf->state = StreamBuffer::Hand::Queued;
    waiting.push_back(buf);
  }
  wakeOwner();
  for (;;) {
    // Drained before the state is read: a change made after the read
    // leaves the descriptor readable for the poll below.
    drainFd(buf->wake);
    {
      std::lock_guard<std::mutex> g(handMu);
      if (buf->state == StreamBuffer::Hand::Idle) return HandOver::Written;
      const bool stopped = ctx->Done();
      if (buf->state == StreamBuffer::Hand::Queued && (stopped || (buf->released && !connected))) {
        waiting.erase(std::find(waiting.begin(), waiting.end(), buf));
        buf->state = StreamBuffer::Hand::Idle;
        return stopped ? HandOver::Stopped : HandOver::Abandoned;
      }
      // Being written: its bytes are the connection task's until it is done.
      if (stopped) return HandOver::Stopped;
    }
    struct pollfd p[2] = {{buf->wake, POLLIN, 0}, {ctx->WakeFd(), POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno != EINTR) {
      // Nothing to wait on (out of memory): the stream goes. A message being
      // written keeps its buffer alive; its reader no longer touches it.
      log::Default().Error("unable to wait for the hand-over", {{"err", common::text::ErrnoText(errno)}});
      std::lock_guard<std::mutex> g(handMu);
      if (buf->state == StreamBuffer::Hand::Queued) {
        waiting.erase(std::find(waiting.begin(), waiting.end(), buf));
        buf->state = StreamBuffer::Hand::Idle;
      }
      return HandOver::Abandoned;
    }
  }
}

std::shared_ptr<PCAPmux::StreamBuffer> PCAPmux::takeMessage() {
  std::lock_guard<std::mutex> g(handMu);
  if (waiting.empty()) return nullptr;
  auto buf = std::move(waiting.front());
  waiting.pop_front();
  buf->state = StreamBuffer::Hand::Writing;
  return buf;
}

void PCAPmux::messageDone(const std::shared_ptr<StreamBuffer>& buf) {
  std::lock_guard<std::mutex> g(handMu);
  buf->state = StreamBuffer::Hand::Idle;
  signalFd(buf->wake);
}

void PCAPmux::setConnected(bool up) {
  std::lock_guard<std::mutex> g(handMu);
  connected = up;
  // The readers whose captures are gone give up now.
  if (!up)
    for (const auto& b : waiting) signalFd(b->wake);
}

void PCAPmux::fillPCAPHeader(StreamBuffer& buf, size_t size) const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs);
  uint8_t* h = buf.bytes.data() + kUUIDSize;
  putBE32(h, static_cast<uint32_t>(secs.count()));
  putBE32(h + 4, static_cast<uint32_t>(micros.count()));
  putBE32(h + 8, static_cast<uint32_t>(size));
  putBE32(h + 12, static_cast<uint32_t>(size));
}

void PCAPmux::streamReader(std::shared_ptr<socket> s, std::shared_ptr<StreamBuffer> buf, std::string encap,
                           UUIDBytes key) {
  const std::string ckey = uuidText(key);
  log::Default().Info("streamReader starting", {{"ckey", ckey}, {"encap", encap}});
  std::shared_ptr<common::net::FdConn> conn;
  {
    std::lock_guard<std::mutex> g(lock);
    conn = s->conn;
  }
  uint8_t* b = buf->bytes.data();
  std::memcpy(b, key.data(), kUUIDSize);
  std::memcpy(b + kUUIDSize, kPCAPHeader.data(), kPCAPHeader.size());
  b[kStartLen - 1] = static_cast<uint8_t>(linkTypeForEncap(encap));

  HandOver h = conn ? handOver(buf, kStartLen) : HandOver::Stopped;
  while (h == HandOver::Written) {
    // One packet per read; a longer one is cut to what the buffer holds.
    boost::system::error_code ec;
    const size_t n = conn->ReadSome(boost::asio::buffer(b + kUUIDSize + kRecordHeaderLen, kMaxMuxPacket), ec);
    if (ec) {
      // The end of the connection included: sessions send no empty packets.
      log::Default().Error("received error", {{"err", common::net::SystemText(ec)}});
      break;
    }
    log::Default().Debug("read bytes", {{"bytes", n}});
    fillPCAPHeader(*buf, n);
    if (log::Default().Enabled(log::LevelTrace)) {
      log::Default().Trace("header packet", {{"dump", hexDump(b + kUUIDSize, kRecordHeaderLen)}});
    }
    h = handOver(buf, kUUIDSize + kRecordHeaderLen + n);
  }
  // The end message; after the multiplexer stopped nobody takes it, and a
  // stream given up without a controller has none.
  if (h == HandOver::Written) h = handOver(buf, kUUIDSize);
  if (h == HandOver::Abandoned) {
    log::Default().Info("stream dropped: its capture is gone with no controller connected", {{"ckey", ckey}});
  }
  {
    std::lock_guard<std::mutex> g(lock);
    // The entry stays; its descriptors close once nobody uses them.
    s->conn.reset();
    s->buf.reset();
  }
  log::Default().Info("streamReader exiting", {{"ckey", ckey}});
}

void PCAPmux::closeAllConns() {
  std::lock_guard<std::mutex> g(lock);
  log::Default().Debug("closing pcm sockets", {{"sockets", sockets.size()}});
  for (auto& [key, s] : sockets) {
    if (s->conn) s->conn->Shutdown();
  }
}

// --- The connection ---------------------------------------------------------------------

void PCAPmux::wakeOwner() {
  std::lock_guard<std::mutex> g(ownerMu);
  if (current) current->Wake();
}

void PCAPmux::WebsocketToDemux() {
  nextTick = common::Clock::now() + opts.keepAlive;
  for (;;) {
    log::Default().Info("Trying to connect", {{"url", url_}});
    // The connection has a context of its own, so that the close message can
    // still go out once the server's context has ended; the dial itself ends
    // with the server's context.
    auto connCtx = common::Context::WithCancel(common::Context::Background());
    common::http::WebSocketDialOptions dial;
    dial.handshake_timeout = opts.handshakeTimeout;
    auto ws = [&] {
      auto stopDial = ctx->OnCancel([connCtx] { connCtx->Cancel(); });
      return common::http::WebSocketClient::Dial(connCtx, url_, dial);
    }();
    if (!ws) {
      log::Default().Error("dial error", {{"err", ws.error()}});
    } else {
      log::Default().Info("PCAP mux connected to demux on controller");
      common::http::WebSocketClient& c = **ws;
      {
        std::lock_guard<std::mutex> g(ownerMu);
        current = &c;
      }
      setConnected(true);
      bool stop;
      {
        auto wake = ctx->OnCancel([&c] { c.Wake(); });
        log::Default().Info("ws drain start");
        stop = runPacketLoop(c);
      }
      setConnected(false);
      {
        std::lock_guard<std::mutex> g(ownerMu);
        current = nullptr;
      }
      ws->reset();
      if (stop) break;
    }
    log::Default().Info("sleeping before trying to re-connect");
    if (!ctx->Sleep(opts.reconnectPause)) {
      log::Default().Debug("ctx signaled, stop re-connect");
      break;
    }
  }
  closeAllConns();
  log::Default().Debug("WebsocketToDemux stopped");
}

bool PCAPmux::runPacketLoop(common::http::WebSocketClient& ws) {
  for (;;) {
    log::Default().Debug("Waiting for packets...");
    if (ctx->Done()) {
      (void)ws.Close(kMuxShutdownCode, kMuxShutdownReason);
      log::Default().Debug("ctx signaled, stop packetloop");
      return true;
    }
    if (auto m = takeMessage()) {
      const uint8_t* data = m->bytes.data();
      const size_t len = m->len;  // set before it was queued, unchanged while it is written
      log::Default().Info("Read packet from UDS", {{"len", len}});
      if (log::Default().Enabled(log::LevelTrace)) {
        log::Default().Trace("Hexdump of packet", {{"dump", hexDump(data, len)}});
      }
      common::Error err = ws.WriteBinary(std::string_view(reinterpret_cast<const char*>(data), len));
      // Written or lost: either way its reader may go on.
      messageDone(m);
      if (err) {
        log::Default().Error("Error writing to ws", {{"err", err}});
        ws.Shutdown();
        return false;
      }
      continue;
    }
    const auto now = common::Clock::now();
    if (now >= nextTick) {
      // Like a ticker, missed ticks are not made up for.
      while (nextTick <= now) nextTick += opts.keepAlive;
      log::Default().Debug("Writing keep alive");
      if (ws.Ping()) {
        ws.Shutdown();
        return false;
      }
      continue;
    }
    // Waiting reads: the controller's pings and close are answered, its
    // messages dropped. A reader's message or the server's end wakes it.
    auto r = ws.Read(nextTick - now);
    if (!r) {
      // The controller closed or the connection broke: nothing more can be
      // written on it.
      log::Default().Info("ws drain exit");
      ws.Shutdown();
      return false;
    }
  }
}

}  // namespace zephrin::capture
