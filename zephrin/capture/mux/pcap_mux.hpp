// The capture multiplexer: every running capture, streamed to the lab
// controller's "/ws/pcapdemux/add" over one WebSocket connection.
//
// For each capture session it connects to the session's seqpacket socket
// and a stream reader turns what it reads into binary messages, all
// numbers big-endian:
//   start   key(16) + classic pcap global header(24), link type in its last byte
//   packet  key(16) + record header(16: seconds, microseconds, length twice) + bytes
//   end     key(16)
// The key is the node's UUID; bytes 16 and up of one stream's messages form
// a classic pcap file. A packet is cut to 12256 bytes, so that a message
// fits the reader's one 12288-byte buffer.
//
// Hand-over: a reader passes a view of its buffer to the connection task and
// waits until that message has been written (or lost with its connection)
// before it touches the buffer again; no packet data is copied. The
// messages wait in the order their readers came, and the connection task
// writes one at a time. While the controller is away every reader waits
// with its next message, and the captures behind them fill their sockets.
// A capture that is stopped or deleted (EndCaptureStream) while no
// controller is connected has its reader take its message back and end, its
// descriptor with it. A capture that ended at its own limits keeps its
// stream: its last frames and its end message wait for the controller like
// any other. With a controller connected every reader goes on to the end of
// its stream and sends the end message.
//
// The connection task owns the WebSocket and does every read and write on
// it: it writes the readers' messages, pings every 20 s, and reads (so the
// controller's pings and its close are answered) whenever it waits. A dial
// failure or a failed write or ping closes the connection; it is dialled
// again 5 s later. When the server's context ends the task writes the close
// 1013 "pcapmux shutdown", closes every capture socket and ends; it is
// counted in the server's task group so the process waits for that close.
//
// Locks: `lock` (the sockets), `handMu` (the hand-over) and `ownerMu` (the
// current connection) are each taken alone and never held across a wait.
//
// "wss" (an address with ":443") always verifies the controller's
// certificate and host name, against OpenSSL's default verify paths.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/task_group.hpp"
#include "common/http/websocket_client.hpp"
#include "common/net/conn.hpp"
#include "zephrin/capture/pcap_data.hpp"

namespace zephrin::capture {

inline constexpr size_t kMuxBufferSize = 12288;
inline constexpr size_t kRecordHeaderLen = 16;
inline constexpr size_t kUUIDSize = 16;
inline constexpr size_t kMaxMuxPacket = kMuxBufferSize - kRecordHeaderLen - kUUIDSize;  // 12256
inline constexpr const char* kDemuxPath = "/ws/pcapdemux/add";
inline constexpr uint16_t kMuxShutdownCode = 1013;
inline constexpr const char* kMuxShutdownReason = "pcapmux shutdown";

// The pcap link type of an encapsulation name; 1 (Ethernet) for any name
// outside the table, the empty one included.
uint32_t linkTypeForEncap(const std::string& encap);

class PCAPmux {
 public:
  struct Options {
    std::string socketDir = kPCAPSocketDir;
    std::chrono::milliseconds keepAlive{20000};
    std::chrono::milliseconds reconnectPause{5000};
    std::chrono::milliseconds handshakeTimeout{45000};
  };

  // `ctx` is the server's context (its end stops the multiplexer),
  // `controller` the controller's host and port; the tasks are counted in
  // `tasks`, which must outlive them.
  PCAPmux(common::ContextPtr ctx, std::string controller, common::TaskGroup& tasks, Options options);
  PCAPmux(common::ContextPtr ctx, std::string controller, common::TaskGroup& tasks)
      : PCAPmux(std::move(ctx), std::move(controller), tasks, Options()) {}
  PCAPmux(const PCAPmux&) = delete;
  PCAPmux& operator=(const PCAPmux&) = delete;

  // The server's context given at construction.
  const common::ContextPtr& Ctx() const { return ctx; }

  // Starts the connection task and returns at once. Once only.
  void Start();

  // Connects to the capture socket of `key` and starts its stream reader;
  // failures are logged. The reader ends with its capture's connection. A
  // key added again replaces (and closes) the older connection.
  void AddCaptureStream(const std::string& encap, const UUIDBytes& key);

  // The capture of `key` is gone (stopped or deleted): while no controller
  // is connected its stream is given up rather than kept for one.
  void EndCaptureStream(const UUIDBytes& key);

  // "wss://" or "ws://" + controller + "/ws/pcapdemux/add".
  const std::string& URL() const { return url_; }

 private:
  // One stream's message buffer and its place at the hand-over.
  struct StreamBuffer {
    StreamBuffer();
    ~StreamBuffer();
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    std::array<uint8_t, kMuxBufferSize> bytes{};
    // eventfd, written when the message's state changes or the connection
    // goes down; its reader polls it beside its socket.
    int wake = -1;
    int wakeErrno = 0;  // why there is no eventfd
    enum class Hand { Idle, Queued, Writing };
    Hand state = Hand::Idle;  // guarded by handMu; bytes and len are the connection task's while Writing
    size_t len = 0;           // set by its reader before the message is queued
    bool released = false;    // guarded by handMu: its capture is gone
  };
  struct socket {
    std::shared_ptr<common::net::FdConn> conn;  // guarded by lock; none once its reader ended
    std::shared_ptr<StreamBuffer> buf;          // guarded by lock; set before its reader starts, none once it ended
  };
  enum class HandOver { Written, Stopped, Abandoned };

  void streamReader(std::shared_ptr<socket> s, std::shared_ptr<StreamBuffer> buf, std::string encap, UUIDBytes key);
  // A reader's side of the hand-over: Written once the message has been
  // written (or lost with its connection); Stopped once the multiplexer
  // stops; Abandoned, with the message taken back before it was written,
  // once its capture is gone while no controller is connected.
  HandOver handOver(const std::shared_ptr<StreamBuffer>& buf, size_t len);
  // The connection task's side: the first message waiting, now being written.
  std::shared_ptr<StreamBuffer> takeMessage();
  void messageDone(const std::shared_ptr<StreamBuffer>& buf);
  void setConnected(bool up);
  void WebsocketToDemux();
  // True when the multiplexer must stop, false when it must reconnect.
  bool runPacketLoop(common::http::WebSocketClient& ws);
  void fillPCAPHeader(StreamBuffer& buf, size_t size) const;
  void closeAllConns();
  void wakeOwner();

  const common::ContextPtr ctx;
  const std::string controller;
  common::TaskGroup& tasks;
  Options opts;  // set once
  std::string url_;

  std::mutex lock;
  std::map<UUIDBytes, std::shared_ptr<socket>> sockets;  // guarded by lock

  // The hand-over: the readers' messages in the order they came, for the
  // connection task, which writes them one at a time while it is connected.
  std::mutex handMu;
  std::deque<std::shared_ptr<StreamBuffer>> waiting;  // guarded by handMu
  bool connected = false;                             // guarded by handMu

  std::mutex ownerMu;
  common::http::WebSocketClient* current = nullptr;  // guarded by ownerMu: the connection, while up
  common::Clock::time_point nextTick{};              // the connection task's
};

}  // namespace zephrin::capture
