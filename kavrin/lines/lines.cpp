#include "kavrin/lines/lines.hpp"

#include <sys/un.h>

#include "kavrin/lines/connection.hpp"

namespace kavrin::lines {
namespace {

// The accepting task of a line: one client at a time, each served to its end.
void acceptLoop(LineEnvPtr env, std::shared_ptr<LineListener> l, std::shared_ptr<const LineNode> cfg,
                hjrFunc hjr, common::log::Logger log) {
  for (;;) {
    // Also woken by the end of the service context: a client still in the
    // listen queue then is not taken any more.
    auto c = l->Accept(*env->ctx);
    if (!c) {
      const auto& err = c.error();
      if (!err.Is(common::ErrorKind::Closed) && !env->ctx->Done()) log.Error("accept", {{"err", err}});
      break;
    }
    log.Info("connected");
    auto conn = std::make_shared<lineConn>(env, hjr, std::move(*c), l->path(), log, cfg);
    lineConn::handleConnection(conn);
  }
  log.Info("break accept loop");
  log.Info("done");
}

}  // namespace

common::Error removeSocketIfExists(const std::string& path) { return common::net::RemoveStale(path); }

common::Result<std::shared_ptr<LineListener>> lineLoop(LineEnvPtr env, std::shared_ptr<const LineNode> cfg,
                                                       const std::string& path, hjrFunc hjr,
                                                       const common::log::Logger& parent) {
  auto log = parent.WithGroup("line").With({{"type", getLineType(path)}});
  // Never cut short: a shorter path would be another file.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return common::Errorf("listen unix {}: the path is {} bytes, longer than a UNIX socket address holds ({})",
                          path, path.size(), sizeof(sockaddr_un::sun_path) - 1);
  }
  auto l = LineListener::Listen(path, removeSocketIfExists);
  if (!l) return l.error();
  log.Info("listening");
  std::shared_ptr<LineListener> listener = std::move(*l);
  // Without its accepting task the socket would take clients nobody
  // serves: it goes again, and the line is absent like one that could not
  // listen.
  if (std::string err = env->wg->TryGo("line " + path,
                                       [env, listener, cfg, hjr, log] { acceptLoop(env, listener, cfg, hjr, log); });
      !err.empty()) {
    listener->Close();
    return common::Error::New(err);
  }
  return listener;
}

void Lines::startLines(const LineNode& node, const Slots& slots) const {
  auto log = env_->log.With({{"id", node.id}});
  auto cfg = std::make_shared<const LineNode>(node);
  // The auxiliary line first: a client that sees "con.sock" finds
  // "aux.sock" there already.
  if (!node.shell.empty()) {
    auto l = lineLoop(env_, cfg, node.nodeDir + "/aux.sock", AuxOpener(env_), log);
    if (!l) log.Error("aux", {{"err", l.error()}});
    replace(slots, slots.aux, l ? *l : nullptr, "closing aux", log);
  }
  auto l = lineLoop(env_, cfg, node.nodeDir + "/con.sock", ConsoleOpener(env_), log);
  if (!l) log.Error("console", {{"err", l.error()}});
  replace(slots, slots.console, l ? *l : nullptr, "closing console", log);
}

void Lines::replace(const Slots& slots, std::shared_ptr<LineListener>& slot,
                    std::shared_ptr<LineListener> next, const char* closing,
                    const common::log::Logger& log) const {
  std::shared_ptr<LineListener> old;
  {
    std::unique_lock<std::shared_mutex> g(slots.mu);
    old = std::move(slot);
    slot = std::move(next);
  }
  // Still there when the engine's events were missed (the container died
  // and started again meanwhile): left open, its accepting task would hold
  // shutdown up. Its socket file is the new listener's by now and stays.
  if (old) {
    log.Info(closing);
    old->Close();
  }
}

void Lines::closeLineListeners(const std::string& id, const Slots& slots) const {
  auto log = env_->log.With({{"id", id}});
  std::shared_ptr<LineListener> aux, console;
  {
    std::unique_lock<std::shared_mutex> g(slots.mu);
    aux = std::move(slots.aux);
    slots.aux.reset();
    console = std::move(slots.console);
    slots.console.reset();
  }
  if (aux) {
    log.Info("closing aux");
    aux->Close();
  }
  if (console) {
    log.Info("closing console");
    console->Close();
  }
}

}  // namespace kavrin::lines
