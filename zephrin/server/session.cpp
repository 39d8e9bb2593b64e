// Radio-side sessions: one per dialled socket, with the JSON-RPC methods the
// radio side calls and the calls we make on it (see session.hpp).
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/core/quote.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text/base64.hpp"
#include "zephrin/server/frame_path.hpp"
#include "zephrin/server/polling.hpp"
#include "zephrin/server/session.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::server {

namespace {

using Clock = std::chrono::system_clock;

int64_t unixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The send buffer of radio connections, from ZEPHRIN_RADIO_SNDBUF (bytes),
// when set: tests shrink it to meet a radio side whose socket fills after
// a message or two. Unset: the system's default.
int radioSendBuffer() {
  static const int bytes = [] {
    const char* v = std::getenv("ZEPHRIN_RADIO_SNDBUF");
    return v ? std::atoi(v) : 0;
  }();
  return bytes;
}

common::Error missingParams() { return common::Error::New("no parameters given"); }

// The parameters as one base64 text. JSON null counts as no bytes, as for any
// absent value.
common::Result<std::vector<uint8_t>> bytesParam(const boost::json::value* params) {
  if (!params) return missingParams();
  if (params->is_null()) return std::vector<uint8_t>();
  if (!params->is_string()) return common::json::TypeError(*params, {}, "base64 text");
  return common::text::Base64Decode(params->get_string());
}

// The object form of the "macRequest" parameters (null: no members).
common::Result<const boost::json::object*> objectParam(const boost::json::value* params) {
  static const boost::json::object kEmpty;
  if (!params) return missingParams();
  if (params->is_null()) return &kEmpty;
  if (!params->is_object()) return common::json::TypeError(*params, {}, "object");
  return &params->get_object();
}

// A JSON number cut toward zero to a whole number; none for other kinds.
std::optional<int64_t> wholeNumber(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    const uint64_t u = v.get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_double()) {
    const double d = std::trunc(v.get_double());
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string statusObject(std::string_view status) {
  common::json::Writer w;
  w.BeginObject();
  w.Member("status", status);
  w.EndObject();
  return w.Take();
}

}  // namespace

Sessions::Sessions(common::ContextPtr ctx, common::TaskGroup& tasks, Registry& registry, FramePath& frames,
                   Polling& polling, database::DatabaseManager* db, mac::MACManager& macs, events::WebserverEvents& events,
                   SocketForgotten socketForgotten)
    : ctx_(std::move(ctx)),
      tasks_(tasks),
      registry_(registry),
      frames_(frames),
      polling_(polling),
      db_(db),
      macs_(macs),
      events_(events),
      socketForgotten_(std::move(socketForgotten)) {}

void Sessions::handleClient(int fd, const std::string& socketPath, const std::string& nodeID,
                            std::shared_ptr<const std::string> labid) {
  const std::string addr = fmt::format("rpc-client-{}-{}", nodeID, unixNanos(Clock::now()));

  // The position is looked up with no lock of the server held: a database
  // that answers slowly holds up this radio alone, not the frames of the
  // others.
  ZLOG_V(1, "Looking up coordinates for node {} in lab {}", nodeID, *labid);
  std::optional<database::NodeCoordinates> pos;
  if (db_) {
    pos = db_->getNodeCoordinatesFromDB(nodeID);
    ZLOG_V(1, "Database lookup result: found={}, coordinates=({:.2f}, {:.2f})", pos.has_value(), pos ? pos->x : 0.0,
           pos ? pos->y : 0.0);
  } else {
    ZLOG_WARNING("dbManager is nil, cannot lookup coordinates");
  }
  if (pos) {
    ZLOG_V(2, "Using database coordinates for new client {}: ({:.2f}, {:.2f})", nodeID, pos->x, pos->y);
  } else {
    ZLOG_WARNING("Node {} not found in database, using default coordinates ({:.2f}, {:.2f})", nodeID, 0.0, 0.0);
    pos = database::NodeCoordinates{};
  }
  // The session's context ends with the server's (a session registered
  // while Stop runs starts cancelled) or with the session's own end.
  SessionIdentity identity{common::Context::WithCancel(ctx_),
                           socketPath,
                           nodeID,
                           labid,
                           addr,
                           mac::generateClientMACAddress(nodeID),
                           pos->x,
                           pos->y};
  // One step for the frame path, the queries and the polling: the session
  // appears with its position.
  const std::shared_ptr<ClientConnection> client = registry_.Insert(std::move(identity));
  // Recorded once the session is registered, so that the clean-up of an
  // earlier session of this node running at the same moment cannot leave it
  // without its address: that clean-up sees this session registered and
  // keeps the address, or removes it before this line, or finds this session
  // registered after its removal and records it again (below).
  macs_.assignMACAddresses(nodeID, {client->macAddress});

  // The dispatcher runs on the connection's worker thread, which ends before
  // this task lets go of `client`.
  ClientConnection* raw = client.get();
  std::shared_ptr<rpc::Conn> conn;
  // A session whose threads cannot all start (no threads or memory left) is
  // ended at once through the usual clean-up; the program goes on.
  std::string startErr;
  rpc::Conn::Options options;
  options.handler_nice = kRequestWorkerNice;
  options.send_buffer = radioSendBuffer();
  // A message the connection could send only part of (the reader never
  // waits for room) is finished by the session's forwarding task.
  options.rest_left = [raw] { raw->frameQueue.RestLeft(); };
  const auto handler = [this, raw](const rpc::Request& req) { return dispatch(*raw, req); };
  if (auto opened = rpc::Conn::TryOpen(fd, handler, options)) {
    conn = std::move(*opened);
    std::unique_lock lock(client->mutex);
    client->rpcConn = conn;
  } else {
    startErr = opened.error().Message();
  }
  if (startErr.empty())
    startErr = client->wg.TryGo("forward " + nodeID, [this, client] { frames_.clientFrameForwarder(client); });
  if (startErr.empty())
    startErr = tasks_.TryGo("poll " + nodeID, [this, client] { polling_.pollClientWirelessInfo(client); });

  if (startErr.empty()) {
    ZLOG_INFO("Client {} connected via RPC from {} (nodeid: {})", client->id, client->addr, nodeID);
    // Ends with the connection: the radio side closed it, a message could
    // not be read, or Stop closed it. A session registered while Stop ran has
    // a cancelled context and closes its own connection here.
    if (!conn->Wait(*client->ctx)) {
      conn->Close();
      conn->Wait(*common::Context::Background());
    }
    if (auto reason = conn->EndReason())
      ZLOG_ERROR("Client {} (nodeid: {}): ending session: {}", client->id, nodeID, reason);
    ZLOG_INFO("RPC client {} disconnected: {}", client->id, nodeID);
  } else {
    ZLOG_ERROR("Client {} (nodeid: {}): closing connection to socket {}: {}", client->id, nodeID, socketPath,
               startErr);
    if (conn) {
      conn->Close();
      conn->Wait(*common::Context::Background());
    }
  }

  client->ctx->Cancel();
  while (!client->wg.WaitFor(std::chrono::hours(1))) {
  }

  // A newer session of the same node (its socket was re-created while this
  // one still ran) keeps the node's state and its socket entry.
  const Registry::Removed removed = registry_.Remove(*client);
  if (!removed.pathStillUsed) socketForgotten_(socketPath);
  client->frameQueue.Close();
  if (!removed.nodeStillServed) {
    forgetNode(nodeID, client->labid);
    // A session of the same node registered meanwhile (after the removal
    // above) may have recorded its address before forgetNode removed it.
    if (registry_.Serves(nodeID)) macs_.assignMACAddresses(nodeID, {client->macAddress});
  }
  ZLOG_INFO("Client {} disconnected: {}", client->id, nodeID);
  if (conn) conn->Close();
}

void Sessions::forgetNode(const std::string& nodeID, const std::string& labid) {
  polling_.forgetNodeWirelessState(nodeID);
  macs_.removeMACAddresses(nodeID);
  events_.notifyWirelessInterfaceDeleted(labid, nodeID);
}

void Sessions::CloseAll() {
  // Cancelling the server's context has ended every session's forwarding
  // task and waits (their contexts are its children).
  const auto sessions = registry_.Snapshot();
  for (const auto& c : *sessions) {
    std::shared_ptr<rpc::Conn> conn;
    {
      std::shared_lock lock(c->mutex);
      conn = c->rpcConn;
    }
    // Each session task runs its own clean-up once its connection ends.
    if (conn) conn->Close();
  }
}

rpc::Reply Sessions::dispatch(ClientConnection& c, const rpc::Request& req) {
  ZLOG_V(5, "Client {} called method: {}", c.id, req.method);
  const auto touch = [&c](bool mac_request = false) {
    std::unique_lock lock(c.mutex);
    c.lastSeen = Clock::now();
    if (mac_request) c.macRequestReceived = true;
  };

  if (req.method == "ping") {
    ZLOG_V(2, "Client {}: ping received", c.id);
    return rpc::Reply::Result("\"pong\"");
  }
  if (req.method == "sendFrame") {
    ZLOG_V(2, "Client {}: sendFrame received", c.id);
    auto data = bytesParam(req.params);
    if (!data) return rpc::Reply::Error(fmt::format("invalid frame data: {}", data.error()));
    if (data->size() < 16) return rpc::Reply::Error(fmt::format("frame data too short: {} bytes", data->size()));
    touch();
    frames_.handleHwsimFrame(c.id, std::make_shared<const std::vector<uint8_t>>(std::move(*data)), c.nodeID);
    static const std::string received = statusObject("received");
    return rpc::Reply::Result(received);
  }
  if (req.method == "macRequest") {
    ZLOG_V(2, "Client {}: macRequest received", c.id);
    auto params = objectParam(req.params);
    if (!params) return rpc::Reply::Error(fmt::format("invalid MAC request parameters: {}", params.error()));
    int64_t count = 1;
    if (auto it = (*params)->find("count"); it != (*params)->end())
      if (auto n = wholeNumber(it->value())) count = *n;
    touch(/*mac_request=*/true);
    ZLOG_INFO("Client {} (nodeid: {}) requested {} MAC addresses via RPC", c.id, c.nodeID, count);
    ZLOG_INFO("Sending MAC address to client {} (nodeid: {}): {}", c.id, c.nodeID, c.macAddress);
    common::json::Writer w;
    w.BeginObject();
    w.Key("macs");
    common::json::WriteStrings(w, {c.macAddress});
    w.Member("status", "success");
    w.EndObject();
    return rpc::Reply::Result(w.Take());
  }
  if (req.method == "wirelessDump") {
    ZLOG_V(2, "Client {}: wirelessDump received", c.id);
    auto data = bytesParam(req.params);
    if (!data) return rpc::Reply::Error(fmt::format("invalid wireless dump data: {}", data.error()));
    touch();
    polling_.handleWirelessInfoDumpMessage(c.id, *data, c.nodeID, c.labid, c.ctx.get());
    static const std::string processed = statusObject("processed");
    return rpc::Reply::Result(processed);
  }
  if (req.method == "hostnameRequest") {
    ZLOG_V(2, "Client {}: hostnameRequest received", c.id);
    touch();
    ZLOG_INFO("Client {} (nodeid: {}) requested hostname via RPC", c.id, c.nodeID);
    std::optional<std::string> hostname;
    if (db_) hostname = db_->getNodeHostnameFromDB(c.nodeID);
    common::json::Writer w;
    w.BeginObject();
    if (hostname) {
      ZLOG_INFO("Returning hostname for client {} (nodeid: {}): {}", c.id, c.nodeID, *hostname);
      w.Member("hostname", *hostname);
      w.Member("status", "success");
    } else {
      ZLOG_WARNING("No hostname found for node {}", c.nodeID);
      w.Member("error", "hostname not found for node");
      w.Member("status", "not_found");
    }
    w.EndObject();
    return rpc::Reply::Result(w.Take());
  }
  return rpc::Reply::Error(fmt::format("unknown method {}", common::Quote(req.method)));
}

common::Result<boost::json::value> callGetWirelessInfo(ClientConnection& c) {
  std::shared_ptr<rpc::Conn> conn;
  {
    std::shared_lock lock(c.mutex);
    conn = c.rpcConn;
  }
  if (!conn) return common::Error::New(rpc::kConnectionClosed, common::ErrorKind::Closed);
  return conn->Call(c.ctx, "getWirelessInfo", std::nullopt, kGetWirelessInfoTimeout);
}

}  // namespace zephrin::server
