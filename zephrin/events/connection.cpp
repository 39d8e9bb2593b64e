// The connection manager: dials the web server, serves one connection at a
// time from its own task, and dials again.
#include "zephrin/events/connection.hpp"

#include <algorithm>
#include <mutex>

#include "common/text/duration_text.hpp"
#include "zephrin/events/webserver_events.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::events {

namespace {

std::string durationText(std::chrono::milliseconds d) {
  return common::text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

Connection::Connection(std::unique_ptr<common::http::WebSocketClient> ws) : ws_(std::move(ws)) {}

Connection::Queued Connection::Queue(InterfaceEvent e) {
  if (!queue_.TrySend(std::move(e))) return queue_.Closed() ? Queued::Closed : Queued::Full;
  ws_->Wake();
  return Queued::Ok;
}

void Connection::Close() {
  queue_.Close();
  ws_->Shutdown();
}

WebserverEvents::WebserverEvents(common::ContextPtr c, std::string url, const wireless::WirelessState& w, Periods p)
    : ctx(std::move(c)), webserverURL(std::move(url)), wireless(w), periods(p) {}

WebserverEvents::~WebserverEvents() = default;

bool WebserverEvents::Connected() const {
  std::shared_lock lock(wsMutex);
  return wsConn != nullptr;
}

void WebserverEvents::clearWebsocketConn(const Connection* conn) {
  if (!conn) return;
  std::unique_lock lock(wsMutex);
  if (wsConn.get() == conn) wsConn.reset();
}

void WebserverEvents::maintainWebsocketConnection() {
  ZLOG_INFO("maintainWebsocketConnection: Starting...");
  const std::string url = UIEventsURL(webserverURL);
  ZLOG_INFO("Websocket URL: {}", url);
  common::http::WebSocketDialOptions dial;
  dial.handshake_timeout = periods.handshakeLimit;
  dial.write_timeout = periods.writeLimit;

  auto backoff = periods.firstBackoff;
  for (;;) {
    if (ctx->Done()) {
      ZLOG_INFO("Shutting down websocket connection manager");
      return;
    }
    ZLOG_INFO("Attempting to connect to UI events websocket at {}", url);
    // Bound to the server's context, so a stop never waits for a dial.
    auto ws = common::http::WebSocketClient::Dial(ctx, url, dial);
    if (!ws) {
      if (ctx->Done()) continue;
      ZLOG_WARNING("Failed to connect to UI events websocket: {}, retrying in {}", ws.error(), durationText(backoff));
      if (ctx->Sleep(backoff)) backoff = std::min(backoff * 2, periods.maxBackoff);
      continue;
    }
    ZLOG_INFO("Successfully connected to UI events websocket");
    auto conn = std::make_shared<Connection>(std::move(*ws));
    {
      // From here on events may be queued, before the identity went out.
      std::unique_lock lock(wsMutex);
      wsConn = conn;
    }
    const auto pause = serveConnection(*conn);
    clearWebsocketConn(conn.get());
    conn->Close();
    if (!pause) return;
    backoff = periods.firstBackoff;
    if (pause->count() > 0) ctx->Sleep(*pause);
  }
}

std::optional<std::chrono::milliseconds> WebserverEvents::serveConnection(Connection& conn) {
  auto& ws = conn.WS();
  const auto cancelled = [&]() -> std::optional<std::chrono::milliseconds> {
    ZLOG_INFO("Shutting down UI events websocket connection");
    return std::nullopt;
  };
  // A broken connection after the identity: replaced after a pause.
  const auto broken = [&]() -> std::optional<std::chrono::milliseconds> {
    clearWebsocketConn(&conn);
    ZLOG_INFO("Reconnect signal received, closing current connection");
    return periods.reconnectPause;
  };

  ZLOG_INFO("Waiting for server's initial message...");
  bool identified = false;
  for (;;) {
    // The queued events first, in their order.
    while (auto e = conn.Pending().TryReceive()) {
      if (auto err = ws.WriteText(e->payload)) {
        if (ctx->Done()) return cancelled();
        clearWebsocketConn(&conn);
        ZLOG_ERROR("Failed to send interface event via websocket: {}", err);
        // Before the identity the connection is dialled again at once, as
        // after a failed first read.
        if (!identified) return std::chrono::milliseconds(0);
        return broken();
      }
      ZLOG_INFO("Successfully sent wireless interface event for lab {}, node {}", e->labID, e->nodeID);
    }

    auto m = ws.Read();
    if (!m) {
      if (ctx->Done()) return cancelled();
      if (!identified) {
        ZLOG_WARNING("Failed to read initial server message: {}", m.error());
        return std::chrono::milliseconds(0);
      }
      ZLOG_WARNING("Websocket read error (connection closed): {}", m.error());
      return broken();
    }
    if (!*m) continue;  // woken: events are waiting
    if (identified) {
      // Never acted on.
      ZLOG_V(5, "Received websocket message: {}", (*m)->data);
      continue;
    }
    ZLOG_INFO("Received initial server message: {}", (*m)->data);
    ZLOG_INFO("Sending zephrin identification message...");
    if (auto err = ws.WriteText(kIdentityMessage)) {
      if (ctx->Done()) return cancelled();
      ZLOG_ERROR("Failed to send identification message: {}", err);
      return std::chrono::milliseconds(0);
    }
    ZLOG_INFO("Identification message sent to the web server");
    identified = true;
    ZLOG_INFO("Started reading websocket messages...");
  }
}

}  // namespace zephrin::events
