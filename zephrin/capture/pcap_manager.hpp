// Capture sessions: the 802.11 frames one node transmits, filtered, written
// one frame per packet to the session's seqpacket socket
// ("<socket dir>/<node id>.sock"), whose one consumer is the capture
// multiplexer (mux/pcap_mux.hpp).
//
// A session: started (filter compiled, socket listening, registered, handed
// to the multiplexer) -> a 2 s pause -> waits for its consumer -> capturing
// until its packet limit, its time limit, a failed write or the end of its
// stream -> ended. It stays registered, and its key cannot be started again,
// until StopPCAPSession or Shutdown removes it.
//
// The frame path hands every transmitted frame to SendFrameToPCAP, which
// never waits: the frame (copied, since the session writes it later) goes
// on the session's consumer stream of at most 1024 frames; a frame that
// finds the stream full is dropped and not counted. With no session at all
// the call is one look at an empty table.
//
// Each session has a context of its own. Stopping a session cancels it,
// which ends the pause, the accept, the wait for frames and a write blocked
// on a consumer that does not read (the multiplexer waiting for an absent
// controller); the task then closes its connection and its listener. The
// listener's close removes the socket file only while the path still names
// this session's socket, so a session started again for the same node keeps
// its new file.
//
// A filter is compiled with no lock held, on a task of its own (libpcap's
// compiler cannot be interrupted): the frame path, the other requests and
// the shutdown never wait for it, and a request waits for it only while the
// server's context and its own last.
//
// Locks: pcapMutex (the session table) before a session's consumers.mu,
// never the other way round; neither is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/core/channel.hpp"
#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/core/task_group.hpp"
#include "common/net/listener.hpp"
#include "zephrin/capture/bpf_filter.hpp"
#include "zephrin/capture/mux/pcap_mux.hpp"
#include "zephrin/capture/pcap_data.hpp"

namespace zephrin::capture {

// The frames that may wait in one consumer stream.
inline constexpr size_t kConsumerStreamLimit = 1024;
// The pause between a session's start and its wait for the consumer.
inline constexpr auto kConsumerPause = std::chrono::seconds(2);

using CaptureFrame = std::shared_ptr<const std::vector<uint8_t>>;
// Frames from the manager to a session's task; closing it ends it.
using ConsumerStream = common::Channel<CaptureFrame>;

// The consumer streams of one session.
struct pcapConsumers {
  std::mutex mu;
  std::vector<std::shared_ptr<ConsumerStream>> cl;  // guarded by mu
  bool ready = false;                               // guarded by mu
};

// One capture session.
class pcapState {
 public:
  pcapData Config;
  types::JSONTime StartTime;
  std::atomic<int64_t> PacketsCaptured{0};  // written by the session's task only

  std::unique_ptr<BPFFilter> bpfi;  // none for an empty filter
  std::unique_ptr<common::net::UnixListener> l;
  common::ContextPtr cancelCtx;  // the session's own; not the server's
  pcapConsumers consumers;

  pcapStateResponse State() const;
  void addConsumer(const std::shared_ptr<ConsumerStream>& stream);
  // Closes and removes `stream` if it is in the list; a stream that is not
  // there (a stop has emptied the list) removes nothing.
  void removeConsumer(const std::shared_ptr<ConsumerStream>& stream);
  // Clears ready, closes every stream and empties the list.
  void closeConsumers();
};

class PCAPManager {
 public:
  struct Options {
    std::string socketDir = kPCAPSocketDir;
    std::chrono::milliseconds consumerPause = kConsumerPause;
  };

  // Session tasks are counted in `tasks`, which must outlive them.
  PCAPManager(std::shared_ptr<PCAPmux> mux, common::TaskGroup& tasks, Options options);
  PCAPManager(std::shared_ptr<PCAPmux> mux, common::TaskGroup& tasks)
      : PCAPManager(std::move(mux), tasks, Options()) {}
  PCAPManager(const PCAPManager&) = delete;
  PCAPManager& operator=(const PCAPManager&) = delete;

  PCAPmux& Mux() { return *pcapmux; }

  // Starts a capture of the frames `NodeID` transmits. `NodeID` must be a
  // canonical UUID text. In this order: the key is looked up under the
  // table's lock ("PCAP session with key '<key>' already exists"); the
  // filter's text is checked (CheckFilterText's kFilterTooLong,
  // kFilterHasNUL) and compiled with no lock held ("BPF filter did not
  // compile (<libpcap's text>)"); under the lock again the key is looked up
  // once more (the same "already exists" when another start won
  // meanwhile), the socket is made ("failed to create socket directory:
  // ...", "unable to open PCAP socket <path>: ...") and the session
  // registered. The wait for the compiler ends with the server's context and
  // with `request`'s ("unable to start PCAP session <key>: context
  // canceled"). A failed start leaves nothing registered and no socket
  // behind.
  common::Error StartPCAPSession(std::string BPFilter, int64_t MaxTime, int64_t MaxPackets, std::string Encap,
                                 std::string NodeID, common::Context* request = nullptr);
  // Error: "PCAP session with key '<key>' not found".
  common::Error StopPCAPSession(const std::string& key);
  std::pair<std::shared_ptr<pcapState>, bool> GetPCAPState(const std::string& key);

  // The bare 802.11 frame a node transmitted, for its capture sessions.
  // Never waits.
  void SendFrameToPCAP(std::span<const uint8_t> frame, const std::string& nodeID);

  // Ends every session.
  void Shutdown();

  const std::string& SocketDir() const { return opts.socketDir; }

 private:
  void packetToSocket(std::shared_ptr<pcapState> s);
  common::Result<std::unique_ptr<BPFFilter>> compileFilter(const std::string& expression, const std::string& key,
                                                           common::Context* request);

  std::map<std::string, std::shared_ptr<pcapState>> pcapSessions;  // guarded by pcapMutex
  std::shared_mutex pcapMutex;
  std::atomic<size_t> sessionCount{0};  // pcapSessions.size(), for the frame path's first look
  std::shared_ptr<PCAPmux> pcapmux;
  common::TaskGroup& tasks;
  Options opts;  // set once
};

}  // namespace zephrin::capture
