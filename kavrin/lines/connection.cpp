#include "kavrin/lines/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/text/errno_text.hpp"
#include "kavrin/lines/day0.hpp"

namespace kavrin::lines {
namespace {

using namespace std::chrono_literals;

// How long a failed write to a shell waits for the other direction to see
// that shell's end and start the next one.
constexpr auto kRestartGrace = 1s;

common::Error socketError(const char* op, int e) {
  return common::Error::New(std::string(op) + " " + common::text::ErrnoText(e));
}

bool anyMessageHas(const common::Error& err, std::string_view text) {
  for (const common::Error* e = &err; e != nullptr && *e; e = e->Cause()) {
    std::string m = e->Message();
    for (auto& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// Our own end of the stream: its Close, or the service context.
bool ownEnd(const common::Error& err) {
  return err.Is(common::ErrorKind::Closed) || err.Is(common::ErrorKind::Cancelled) ||
         err.Is(common::ErrorKind::DeadlineExceeded);
}

}  // namespace

std::string getLineType(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

bool isConnReset(const common::Error& err) { return anyMessageHas(err, "connection reset by peer"); }
bool isBrokenPipe(const common::Error& err) { return anyMessageHas(err, "broken pipe"); }

lineConn::lineConn(LineEnvPtr env, hjrFunc hjr, std::unique_ptr<common::net::FdConn> conn,
                   std::string socketPath, common::log::Logger log, std::shared_ptr<const LineNode> cfg)
    : env_(std::move(env)),
      hjr_(std::move(hjr)),
      conn_(std::move(conn)),
      socketPath_(std::move(socketPath)),
      log_(std::move(log)),
      cfg_(std::move(cfg)),
      console_(getLineType(socketPath_) == "con"),
      toClient_(new char[kLineBuffer]),
      toContainer_(new char[kLineBuffer]) {}

void lineConn::handleConnection(const std::shared_ptr<lineConn>& c) {
  // A connection whose task cannot start (no thread to be had) costs only
  // itself: it is closed and the line takes the next client.
  if (std::string err = c->env_->wg->TryGo("cntr_to_socket", [c] { c->readFromContainerAndWriteToSocket(); });
      !err.empty()) {
    c->log_.Error("connection closed", {{"err", err}});
    c->shutdownSocket();
    return;
  }
  const auto& cfg = *c->cfg_;
  if (!cfg.day0cmd.empty() && cfg.day0done) {
    bool ran = false;
    // Test and set in one step: of two first connections (one per line)
    // only one starts the day-0 command.
    if (cfg.day0done->compare_exchange_strong(ran, true)) {
      auto env = c->env_;
      auto node = c->cfg_;
      if (std::string err = env->wg->TryGo("day0", [env, node] { runDay0Config(*env, *node); }); !err.empty()) {
        // Not run: the next connection tries again.
        c->log_.Error("day0", {{"err", err}});
        cfg.day0done->store(false);
      }
    }
  }
  c->readFromSocketAndWriteToContainer();
  if (c->draining_) {
    c->drainConsole();
    c->draining_ = false;
  }
  c->shutdownSocket();
  c->closeStream();
  c->log_.Info("next");
}

// ---- container to client ---------------------------------------------------

void lineConn::readFromContainerAndWriteToSocket() {
  auto log = log_.WithGroup("cntr_to_socket");
  OpenedStream opened = hjr_(*cfg_, false, true);
  storeStream(opened);
  if (opened.err) {
    log.Error("hjr", {{"err", opened.err}});
    (void)writeToSocket(opened.err.Message());
    finish(log);
    return;
  }
  char* buf = toClient_.get();
  // Set once the client has taken no more while the console's input ends:
  // the rest of the output is read, and dropped, until the engine's end.
  bool clientGone = false;
  for (;;) {
    if (doneCh_ && !draining_) break;
    auto stream = currentStream();
    if (!stream) break;
    auto got = stream->Read(buf, kLineBuffer);
    if (handleContainerReadError(got, log)) break;
    if (!got.ok() || *got == 0) continue;  // a new shell took over
    if (clientGone) continue;
    if (auto err = writeToSocket(std::string_view(buf, *got))) {
      if (draining_) {
        clientGone = true;
        continue;
      }
      if (isBrokenPipe(err) || isConnReset(err)) {
        log.Info("socket closed (broken pipe)", {{"err", err}});
      } else {
        log.Error("container write", {{"err", err}});
      }
      break;
    }
  }
  finish(log);
}

bool lineConn::handleContainerReadError(const common::Result<size_t>& read,
                                        const common::log::Logger& parent) {
  if (read.ok() && *read > 0) return false;
  if (console_) return true;  // console: any end ends the connection, silently
  auto log = parent.WithGroup("cntr_error");
  if (read.ok()) {
    // The engine ended the stream: the shell is gone.
    log.Debug("container closed connection");
    return !restartShell();
  }
  const auto err = read.error();
  if (!ownEnd(err)) log.Error("unexpected", {{"err", err}});
  log.Debug("container read done");
  return true;
}

bool lineConn::restartShell() {
  // The client has gone, or the service is stopping: nobody would get the
  // new shell.
  if (doneCh_ || env_->ctx->Done()) return false;
  std::shared_ptr<HijackedStream> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    restarting_ = true;
    old = std::move(hjrConn_);
    hjrConn_.reset();
  }
  if (old) old->Close();
  (void)writeToSocket(kRestartText);
  OpenedStream opened = hjr_(*cfg_, false, true);
  storeStream(opened);
  if (opened.err) {
    (void)writeToSocket(opened.err.Message());
    return false;
  }
  return true;
}

void lineConn::finish(const common::log::Logger& log) {
  log.Info("done");
  shutdownSocket();
  std::shared_ptr<HijackedStream> stream;
  std::optional<ExecInspectJSON> shell;
  {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    stream = hjrConn_;
    shell = inspect_;
  }
  cv_.notify_all();
  if (stream) stream->Close();
  if (!console_ && shell) killShell(*env_, *shell, log.WithGroup("cntr_error"));
  log.Info("done-done");
}

// ---- client to container ---------------------------------------------------

void lineConn::readFromSocketAndWriteToContainer() {
  auto log = log_.WithGroup("socket_to_cntr");
  char* buf = toContainer_.get();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (ended_) {
        log.Info("done ch");
        break;
      }
    }
    if (env_->ctx->Done()) {
      log.Info("done ctx");
      break;
    }
    auto ready = common::WaitFd(*env_->ctx, conn_->Fd(), POLLIN, env_->timing.clientPoll);
    if (ready == common::WaitResult::Timeout || ready == common::WaitResult::Cancelled) continue;
    common::Error rerr;
    ssize_t n = 0;
    if (ready == common::WaitResult::Failed) {
      rerr = common::Error::New("read: bad file descriptor");
    } else {
      n = ::recv(conn_->Fd(), buf, kLineBuffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) rerr = socketError("read:", errno);
      if (n == 0) {
        rerr = common::Error::New("EOF", common::ErrorKind::Closed);
        // Everything the client sent has been handed to the attach.
        if (console_) draining_ = true;
      }
    }
    if (rerr) {
      if (handleSocketReadError(rerr, log)) break;
      continue;
    }
    common::Error werr;
    auto d = writeToContainer(std::string_view(buf, static_cast<size_t>(n)), werr);
    if (d == Delivery::Written) continue;
    if (d == Delivery::HungUp) {
      log.Info("socket closed connection");
    } else if (d == Delivery::Failed) {
      log.Error("write", {{"err", werr}});
    } else if (env_->ctx->Done()) {
      log.Info("done ctx");
    } else {
      log.Info("done ch");
    }
    break;
  }
  doneCh_ = true;
}

bool lineConn::handleSocketReadError(const common::Error& err, const common::log::Logger& log) {
  if (err.Is(common::ErrorKind::Timeout)) return false;
  if (!err.Is(common::ErrorKind::Closed) && !isConnReset(err)) log.Error("socket", {{"err", err}});
  log.Info("socket closed connection");
  return true;
}

lineConn::Delivery lineConn::writeToContainer(std::string_view data, common::Error& err) {
  for (;;) {
    std::shared_ptr<HijackedStream> stream;
    uint64_t gen = 0;
    {
      std::unique_lock<std::mutex> g(mu_);
      // Before the first stream exists, and while a shell is replaced, the
      // bytes wait here (and reading from the client waits with them).
      if (!env_->ctx->CondWait(cv_, g, [&] { return ended_ || (hjrConn_ && !restarting_); })) {
        return Delivery::Ended;
      }
      if (ended_) return Delivery::Ended;
      stream = hjrConn_;
      gen = gen_;
    }
    // A process that does not read its input holds this write; the client
    // leaving ends it, and what was not written is dropped.
    auto werr = stream->WriteFor(data, conn_->Fd());
    if (!werr) return Delivery::Written;
    // The service stopping ends a write that waits, as it ends everything
    // else of the connection (the other direction too, whose shutdown of
    // the client socket looks like a hang-up here): our own end, not the
    // container's failure nor the client's leaving.
    if (env_->ctx->Done()) return Delivery::Ended;
    if (IsHungUp(werr)) return Delivery::HungUp;
    if (!console_) {
      // A shell that has just ended fails the write before the end of its
      // output has reached the other direction: the bytes are for the shell
      // that direction is about to start.
      std::unique_lock<std::mutex> g(mu_);
      const auto until = common::Clock::now() + kRestartGrace;
      while (!ended_ && !restarting_ && gen_ == gen && !env_->ctx->Done() &&
             common::Clock::now() < until) {
        cv_.wait_for(g, 20ms);
      }
      if (ended_ || env_->ctx->Done()) return Delivery::Ended;
      if (restarting_ || gen_ != gen) continue;
    }
    err = werr;
    return Delivery::Failed;
  }
}

// ---- shared ----------------------------------------------------------------

common::Error lineConn::writeToSocket(std::string_view data) {
  // The limit restarts with every byte the client takes: a slow reader
  // gets everything, one that has stopped reading is let go.
  auto until = common::Clock::now() + env_->timing.clientStall;
  while (!data.empty()) {
    ssize_t n = ::send(conn_->Fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      until = common::Clock::now() + env_->timing.clientStall;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return socketError("write:", errno);
    // Our own shutdown of the socket (the other direction ended) wakes this
    // wait too: the next send fails.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - common::Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      return common::Errorf("write: the client has taken nothing for {} ms", env_->timing.clientStall.count());
    }
    pollfd p{conn_->Fd(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return socketError("write:", errno);
  }
  return {};
}

void lineConn::storeStream(const OpenedStream& opened) {
  {
    std::lock_guard<std::mutex> g(mu_);
    hjrConn_ = opened.stream;
    inspect_ = opened.inspect;
    ++gen_;
    restarting_ = false;
  }
  cv_.notify_all();
}

std::shared_ptr<HijackedStream> lineConn::currentStream() {
  std::lock_guard<std::mutex> g(mu_);
  return hjrConn_;
}

void lineConn::shutdownSocket() { conn_->Shutdown(); }

void lineConn::drainConsole() {
  auto stream = currentStream();
  if (!stream || stream->CloseWrite()) return;
  auto wait = common::Context::WithTimeout(env_->ctx, env_->timing.inputDrain);
  std::unique_lock<std::mutex> g(mu_);
  (void)wait->CondWait(cv_, g, [&] { return ended_; });
}

void lineConn::closeStream() {
  if (auto s = currentStream()) s->Close();
}

}  // namespace kavrin::lines
