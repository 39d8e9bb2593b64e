#include "zephrin/capture/pcap_manager.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/net/conn.hpp"
#include "common/text/errno_text.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::capture {

namespace {

// Like `mkdir -p` with mode 0755: every missing directory of `dir`.
common::Error makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return common::Errorf("mkdir {}: {}", path, common::text::ErrnoText(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return common::Errorf("stat {}: {}", dir, common::text::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return common::Errorf("mkdir {}: not a directory", dir);
  return {};
}

// `seconds` from `from`, or the clock's end when that lies beyond it; a
// negative limit has passed already.
common::Clock::time_point deadlineAfter(common::Clock::time_point from, int64_t seconds) {
  if (seconds < 0) return from;
  const int64_t room = (common::Clock::time_point::max() - from).count() / 1'000'000'000;
  if (seconds >= room) return common::Clock::time_point::max();
  return from + std::chrono::seconds(seconds);
}

}  // namespace

// --- pcapState --------------------------------------------------------------------------

pcapStateResponse pcapState::State() const {
  return pcapStateResponse{Config, StartTime, PacketsCaptured.load()};
}

void pcapState::addConsumer(const std::shared_ptr<ConsumerStream>& stream) {
  std::lock_guard<std::mutex> g(consumers.mu);
  consumers.cl.push_back(stream);
  consumers.ready = true;
  ZLOG_V(2, "added PCAP consumer ({})", consumers.cl.size());
}

void pcapState::removeConsumer(const std::shared_ptr<ConsumerStream>& stream) {
  std::lock_guard<std::mutex> g(consumers.mu);
  auto& cl = consumers.cl;
  auto it = std::find(cl.begin(), cl.end(), stream);
  if (it == cl.end()) {
    if (cl.size() == 1) {
      ZLOG_ERROR("unexpected pcap consumer");
      return;
    }
    if (cl.empty()) consumers.ready = false;
    return;
  }
  stream->Close();
  const size_t index = static_cast<size_t>(it - cl.begin());
  ZLOG_V(1, "removing consumer ### {}, {}", index, cl.size());
  *it = std::move(cl.back());
  cl.pop_back();
  if (cl.empty()) consumers.ready = false;
  ZLOG_V(2, "removed PCAP consumer ({})", cl.size());
}

void pcapState::closeConsumers() {
  std::lock_guard<std::mutex> g(consumers.mu);
  consumers.ready = false;
  for (const auto& s : consumers.cl) s->Close();
  consumers.cl.clear();
}

// --- PCAPManager ----------------------------------------------------------------------------

PCAPManager::PCAPManager(std::shared_ptr<PCAPmux> mux, common::TaskGroup& t, Options o)
    : pcapmux(std::move(mux)), tasks(t), opts(std::move(o)) {
  if (!opts.socketDir.empty() && opts.socketDir.back() != '/') opts.socketDir += '/';
}

common::Error PCAPManager::StartPCAPSession(std::string BPFilter, int64_t MaxTime, int64_t MaxPackets,
                                            std::string Encap, std::string NodeID, common::Context* request) {
  // The key names the socket file that is removed and bound below.
  const auto keyBytes = uuidBytes(NodeID);
  if (!keyBytes) return common::Errorf("invalid PCAP session key '{}': not a canonical UUID", NodeID);
  const std::string& key = NodeID;
  const std::string path = opts.socketDir + key + ".sock";

  {
    std::shared_lock lock(pcapMutex);
    if (pcapSessions.count(key)) return common::Errorf("PCAP session with key '{}' already exists", key);
  }
  // The filter is compiled with no lock of the table held: the frame path,
  // the other requests and the shutdown go on meanwhile.
  std::unique_ptr<BPFFilter> filter;
  if (!BPFilter.empty()) {
    if (auto err = CheckFilterText(BPFilter)) return err;
    auto f = compileFilter(BPFilter, key, request);
    if (!f) return f.error();
    filter = std::move(*f);
  }

  auto s = std::make_shared<pcapState>();
  {
    std::unique_lock lock(pcapMutex);
    // Another start for the key may have won while the filter compiled; the
    // program compiled for this one goes with `filter`.
    if (pcapSessions.count(key)) return common::Errorf("PCAP session with key '{}' already exists", key);
    if (auto err = makeDirs(opts.socketDir.substr(0, opts.socketDir.size() - 1))) {
      return common::Errorf("failed to create socket directory: {}", err);
    }
    auto l = common::net::UnixListener::Listen(path, common::net::UnlinkStale, SOCK_SEQPACKET);
    if (!l) return common::Errorf("unable to open PCAP socket {}: {}", path, l.error());

    s->Config = pcapData{std::move(BPFilter), MaxTime, MaxPackets, std::move(Encap), NodeID};
    s->StartTime = types::JSONTime{std::chrono::system_clock::now()};
    s->l = std::move(*l);
    s->cancelCtx = common::Context::WithCancel(common::Context::Background());
    s->bpfi = std::move(filter);
    if (s->Config.MaxTime == 0) s->Config.MaxTime = maxPCAPTime;
    if (s->Config.MaxPackets == 0) s->Config.MaxPackets = maxPCAPPackets;
    pcapSessions[key] = s;
    sessionCount = pcapSessions.size();
  }
  ZLOG_INFO("PCAP session {} created, waiting for consumer to connect to socket: {}", key, path);
  if (std::string err = tasks.TryGo("pcap-session", [this, s] { packetToSocket(s); }); !err.empty()) {
    // Nothing of the session stays: the request fails, the program goes on.
    {
      std::unique_lock lock(pcapMutex);
      if (auto it = pcapSessions.find(key); it != pcapSessions.end() && it->second == s) pcapSessions.erase(it);
      sessionCount = pcapSessions.size();
    }
    s->cancelCtx->Cancel();
    s->l->Close();
    ZLOG_ERROR("PCAP session {} not started: {}", key, err);
    return common::Errorf("unable to start PCAP session {}: {}", key, err);
  }
  pcapmux->AddCaptureStream(s->Config.Encap, *keyBytes);
  ZLOG_INFO("PCAP session {} registered with pcapmux for encap: {}", key, s->Config.Encap);
  return {};
}

common::Result<std::unique_ptr<BPFFilter>> PCAPManager::compileFilter(const std::string& expression,
                                                                       const std::string& key,
                                                                       common::Context* request) {
  // libpcap's compiler cannot be interrupted: it runs as a task of its own,
  // which the shutdown's wait leaves behind at its deadline, and the request
  // waits for it only as long as the server and the request last. A result
  // nobody takes any more is freed with the compilation.
  using Compilation = common::Channel<common::Result<std::unique_ptr<BPFFilter>>>;
  auto c = std::make_shared<Compilation>(1);
  std::string err = tasks.TryGo("pcap-compile", [c, expression] { c->TrySend(BPFFilter::Compile(expression)); });
  if (!err.empty()) {
    ZLOG_ERROR("PCAP session {} not started: {}", key, err);
    return common::Errorf("unable to start PCAP session {}: {}", key, err);
  }
  auto wait = common::Context::WithCancel(pcapmux->Ctx());
  common::CancelRegistration requestGone;
  if (request) requestGone = request->OnCancel([wait] { wait->Cancel(); });
  auto r = c->Receive(*wait);
  if (!r) return common::Errorf("unable to start PCAP session {}: {}", key, wait->Err());
  if (!*r) return common::Errorf("BPF filter did not compile ({})", r->error());
  return std::move(*r);
}

common::Error PCAPManager::StopPCAPSession(const std::string& key) {
  std::shared_ptr<pcapState> s;
  {
    std::unique_lock lock(pcapMutex);
    auto it = pcapSessions.find(key);
    if (it == pcapSessions.end()) return common::Errorf("PCAP session with key '{}' not found", key);
    s = std::move(it->second);
    pcapSessions.erase(it);
    sessionCount = pcapSessions.size();
  }
  s->closeConsumers();
  s->cancelCtx->Cancel();
  // Gone for good: its stream is not kept for a controller that is away.
  if (auto k = uuidBytes(key)) pcapmux->EndCaptureStream(*k);
  return {};
}

std::pair<std::shared_ptr<pcapState>, bool> PCAPManager::GetPCAPState(const std::string& key) {
  std::shared_lock lock(pcapMutex);
  auto it = pcapSessions.find(key);
  if (it == pcapSessions.end()) return {nullptr, false};
  return {it->second, true};
}

void PCAPManager::Shutdown() {
  std::vector<std::string> keys;
  {
    std::unique_lock lock(pcapMutex);
    for (auto& [key, s] : pcapSessions) {
      s->closeConsumers();
      s->cancelCtx->Cancel();
      keys.push_back(key);
    }
    pcapSessions.clear();
    sessionCount = 0;
  }
  for (const auto& key : keys)
    if (auto k = uuidBytes(key)) pcapmux->EndCaptureStream(*k);
}

void PCAPManager::SendFrameToPCAP(std::span<const uint8_t> frame, const std::string& nodeID) {
  if (sessionCount.load(std::memory_order_relaxed) == 0) return;
  std::shared_ptr<pcapState> s;
  {
    std::shared_lock lock(pcapMutex);
    auto it = pcapSessions.find(nodeID);
    if (it == pcapSessions.end()) return;  // frames are captured only for the node that sent them
    s = it->second;
  }
  const std::string& key = s->Config.NodeID;
  std::lock_guard<std::mutex> g(s->consumers.mu);
  const auto& cl = s->consumers.cl;
  ZLOG_V(2, "PCAP session {} consumers count: {}, ready: {}", key, cl.size(), s->consumers.ready);
  if (cl.empty() || !s->consumers.ready) {
    ZLOG_V(2, "No consumers connected to PCAP session {}, packet dropped", key);
    return;
  }
  ZLOG_V(1, "Sending {} bytes to PCAP session {} with {} consumers", frame.size(), key, cl.size());
  // The caller's bytes are its own again once this returns.
  const CaptureFrame copy = std::make_shared<const std::vector<uint8_t>>(frame.begin(), frame.end());
  for (const auto& stream : cl) {
    if (!stream->TrySend(copy)) {
      ZLOG_V(2, "Consumer stream of PCAP session {} is full, packet dropped", key);
    }
  }
}

void PCAPManager::packetToSocket(std::shared_ptr<pcapState> s) {
  const std::string& key = s->Config.NodeID;
  common::Context& ctx = *s->cancelCtx;
  // Whatever ends the task, its socket goes with it.
  struct CloseListener {
    pcapState& s;
    ~CloseListener() { s.l->Close(); }
  } closeListener{*s};

  if (!ctx.Sleep(opts.consumerPause)) {
    ZLOG_INFO("PCAP session {} cancelled while waiting for consumer", key);
    return;
  }
  ZLOG_INFO("Starting packet loop! {} with maxtime {}", key, s->Config.MaxTime);
  const common::Clock::time_point deadline = deadlineAfter(common::Clock::now(), s->Config.MaxTime);

  auto accepted = s->l->Accept(ctx);
  if (!accepted) {
    if (ctx.Done()) {
      ZLOG_INFO("PCAP session {} cancelled while waiting for consumer", key);
    } else {
      ZLOG_ERROR("Failed to accept connection for PCAP session {}: {}", key, accepted.error());
    }
    return;
  }
  ZLOG_INFO("Pumper connected!");
  std::shared_ptr<common::net::FdConn> conn = std::move(*accepted);
  // A write blocked on a consumer that does not read ends with the session.
  common::CancelRegistration wake = s->cancelCtx->OnCancel([conn] { conn->Shutdown(); });

  auto stream = std::make_shared<ConsumerStream>(kConsumerStreamLimit);
  s->addConsumer(stream);
  ZLOG_INFO("Consumer added to PCAP session {}. Ready to receive packets.", key);

  for (;;) {
    // The cancellation and the time limit come before a frame that waits.
    if (ctx.Done()) {
      ZLOG_V(2, "PCAP session {} cancelled during capture", key);
      break;
    }
    const auto now = common::Clock::now();
    if (now >= deadline) {
      ZLOG_V(2, "Max Time Reached!");
      break;
    }
    // Waits of at most an hour, so that no clock arithmetic overflows.
    auto frame = stream->ReceiveUntil(ctx, std::min(deadline, now + std::chrono::hours(1)));
    if (!frame) {
      if (ctx.Done()) continue;
      if (stream->Closed()) {
        ZLOG_V(2, "Pipe closed for PCAP session {}", key);
        break;
      }
      continue;  // the time limit, or the hour
    }
    const std::vector<uint8_t>& f = **frame;
    ZLOG_V(1, "Successfully wrote {} bytes to PCAP session {}", f.size(), key);
    ZLOG_V(3, "pcap pipe bytes read: {}/{}", f.size(), "<nil>");
    if (!s->bpfi || s->bpfi->Matches(f)) {
      boost::system::error_code ec;
      const size_t n = conn->WriteSome(boost::asio::buffer(f.data(), f.size()), ec);
      if (ec) {
        ZLOG_WARNING("Error writing to consumer for PCAP session {}: {}", key, common::net::SystemText(ec));
        break;
      }
      const int64_t before = s->PacketsCaptured.load();
      ZLOG_V(1, "pcap conn bytes written: {}/{}/{}", before, n, "<nil>");
      s->PacketsCaptured = before + 1;
    }
    const int64_t count = s->PacketsCaptured.load();
    ZLOG_V(1, "PCAP session {} packets captured: {}, max packets: {}", key, count, s->Config.MaxPackets);
    // Equality: a negative limit is never reached.
    if (count == s->Config.MaxPackets) {
      ZLOG_V(2, "Max Packets Reached!");
      break;
    }
  }
  ZLOG_V(3, "Ending packet loop!");
  wake.Reset();
  conn->Shutdown();
  conn.reset();
  s->removeConsumer(stream);
  stream->Close();
  while (auto left = stream->TryReceive()) {
    ZLOG_WARNING("Error writing to PCAP pipe for session {}: {}", key, "the capture ended before the frame was written");
  }
}

}  // namespace zephrin::capture
