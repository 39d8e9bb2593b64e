#include "zephrin/rpc/jsonrpc_conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "zephrin/rpc/leb128.hpp"

namespace zephrin::rpc {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

common::Error closedError() { return common::Error::New(kConnectionClosed, common::ErrorKind::Closed); }

common::Error deadlineError() {
  return common::Error::New("context deadline exceeded", common::ErrorKind::DeadlineExceeded);
}

common::Error osError(const char* what, int err) {
  return common::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// An id member: none for absent or null; an error for any other kind than
// an unsigned integer or a text.
common::Result<std::optional<Id>> readId(const boost::json::object& o) {
  auto it = o.find("id");
  if (it == o.end() || it->value().is_null()) return std::optional<Id>();
  const auto& v = it->value();
  Id id;
  if (v.is_uint64()) {
    id.num = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    id.num = static_cast<uint64_t>(v.get_int64());
  } else if (v.is_string()) {
    id.is_text = true;
    id.text = std::string(v.get_string());
  } else {
    return common::Error::New(fmt::format("invalid message id: {} is neither an unsigned integer nor a text",
                                          common::json::KindName(v)));
  }
  return std::optional<Id>(std::move(id));
}

}  // namespace

std::string Id::ToJSON() const { return is_text ? common::json::Quote(text) : std::to_string(num); }

std::shared_ptr<Conn> Conn::Open(int fd, Handler handler) {
  std::shared_ptr<Conn> c(new Conn(fd, std::move(handler)));
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  return c;
}

Conn::Conn(int fd, Handler handler)
    : fd_(fd), handler_(std::move(handler)), life_(common::Context::WithCancel(common::Context::Background())) {
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  buf_.resize(kReadChunk);
}

Conn::~Conn() {
  Close();
  // Owners keep the connection until it has ended, so the last reference
  // never goes on the reader thread itself.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  // shutdown(), not close(): the reader and any writer may be blocked on the
  // descriptor right now; they wake with end-of-stream or EPIPE.
  ::shutdown(fd_, SHUT_RDWR);
  life_->Cancel();
}

bool Conn::Wait(common::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  return ctx.CondWait(cv_, lock, [&] { return ended_; });
}

bool Conn::Ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

common::Error Conn::EndReason() const {
  std::lock_guard<std::mutex> g(mu_);
  return end_reason_;
}

void Conn::finish(common::Error reason) {
  std::lock_guard<std::mutex> g(mu_);
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  for (auto& [id, p] : pending_) {
    p->done = true;
    p->result = closedError();
  }
  pending_.clear();
  cv_.notify_all();
}

template <typename Pred>
Conn::WaitEnd Conn::waitLocked(std::unique_lock<std::mutex>& lock, common::Context& ctx,
                               std::optional<common::Clock::time_point> deadline, Pred pred) {
  if (pred()) return WaitEnd::Ready;
  // The callback takes mu_ before notifying, so a cancellation cannot slip in
  // between the check of Done() and the wait.
  common::CancelRegistration reg = ctx.TryOnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  WaitEnd end = WaitEnd::Ready;
  while (!pred()) {
    if (!reg.Active() || ctx.Done()) {
      end = WaitEnd::Cancelled;
      break;
    }
    if (!deadline) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && !pred()) {
      end = WaitEnd::Deadline;
      break;
    }
  }
  // The callback may be waiting for mu_: let it go before unregistering.
  lock.unlock();
  reg.Reset();
  lock.lock();
  return pred() ? WaitEnd::Ready : end;
}

common::Result<boost::json::value> Conn::Call(const common::ContextPtr& ctx, std::string_view method,
                                              std::optional<std::string_view> params_json,
                                              std::optional<common::Clock::duration> timeout) {
  const uint64_t id = next_id_.fetch_add(1);
  std::string text;
  text.reserve(64 + method.size() + (params_json ? params_json->size() : 0));
  text += "{\"id\":";
  text += std::to_string(id);
  text += ",\"jsonrpc\":\"2.0\",\"method\":";
  common::json::AppendQuoted(text, method);
  if (params_json) {
    text += ",\"params\":";
    text += *params_json;
  }
  text += '}';

  auto p = std::make_shared<Pending>();
  {
    // Registered before the write, so that a quick answer finds its caller.
    std::lock_guard<std::mutex> g(mu_);
    if (ended_) return closedError();
    pending_.emplace(id, p);
  }
  std::optional<common::Clock::time_point> deadline;
  if (timeout) deadline = common::Clock::now() + *timeout;
  const auto forget = [&] {
    std::lock_guard<std::mutex> g(mu_);
    pending_.erase(id);
  };
  if (auto err = writeMessage(*ctx, text, deadline)) {
    forget();
    return err;
  }
  std::unique_lock<std::mutex> lock(mu_);
  const WaitEnd end = waitLocked(lock, *ctx, deadline, [&] { return p->done; });
  if (end == WaitEnd::Ready) return std::move(p->result);
  // Gave up: a response that still comes matches no call and is dropped.
  pending_.erase(id);
  return end == WaitEnd::Deadline ? deadlineError() : ctx->Err();
}

common::Error Conn::writeMessage(common::Context& ctx, std::string_view json,
                                 std::optional<common::Clock::time_point> deadline) {
  std::string frame;
  frame.reserve(json.size() + 10);
  AppendUvarint(frame, json.size());
  frame.append(json);

  {
    std::unique_lock<std::mutex> lock(mu_);
    // The turn to write is waited for without holding the lock: the wait
    // releases it.
    const WaitEnd end = waitLocked(lock, ctx, deadline, [&] { return !writing_ || ended_; });
    if (ended_ || closed_) return closedError();
    if (end == WaitEnd::Deadline) return deadlineError();
    if (end == WaitEnd::Cancelled) return ctx.Err();
    writing_ = true;
  }
  common::Error err;
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::optional<common::Clock::duration> left;
      if (deadline) left = std::max<common::Clock::duration>(*deadline - common::Clock::now(), {});
      auto w = common::WaitFd(ctx, fd_, POLLOUT, left);
      if (w == common::WaitResult::Ready) continue;
      err = w == common::WaitResult::Timeout ? deadlineError()
            : ctx.Done()                     ? ctx.Err()
                                             : common::Error::New("write: poll failed");
      break;
    }
    err = closed_ ? closedError() : osError("write", n < 0 ? errno : EPIPE);
    break;
  }
  if (err && sent > 0) Close();  // half a message on the wire: the stream is lost
  {
    std::lock_guard<std::mutex> g(mu_);
    writing_ = false;
    cv_.notify_all();
  }
  return err;
}

bool Conn::fill() {
  buf_pos_ = buf_len_ = 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) {
      buf_len_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // After our own Close() a failing read is the end we asked for.
    if (!closed_) {
      std::lock_guard<std::mutex> g(mu_);
      if (!end_reason_) end_reason_ = osError("read", errno);
    }
    return false;
  }
}

bool Conn::readMessage(std::string& out) {
  UvarintDecoder dec;
  for (;;) {
    if (buf_pos_ == buf_len_ && !fill()) {
      if (dec.Bytes() > 0) {
        std::lock_guard<std::mutex> g(mu_);
        if (!end_reason_ && !closed_) end_reason_ = common::Error::New("read: unexpected end of stream inside a length prefix");
      }
      return false;
    }
    auto st = dec.Feed(static_cast<uint8_t>(buf_[buf_pos_++]));
    if (st == UvarintDecoder::State::Done) break;
    if (st == UvarintDecoder::State::Invalid) {
      std::lock_guard<std::mutex> g(mu_);
      end_reason_ = common::Error::New("invalid message length prefix: not an unsigned LEB128 number");
      return false;
    }
  }
  const uint64_t len = dec.Value();
  if (len > kMaxMessageBytes) {
    std::lock_guard<std::mutex> g(mu_);
    end_reason_ = common::Error::New(fmt::format(
        "message length {} exceeds the limit of {} bytes", len, kMaxMessageBytes));
    return false;
  }
  out.clear();
  out.reserve(len);
  while (out.size() < len) {
    if (buf_pos_ == buf_len_ && !fill()) {
      std::lock_guard<std::mutex> g(mu_);
      if (!end_reason_ && !closed_)
        end_reason_ = common::Error::New(fmt::format(
            "read: unexpected end of stream after {} of {} message bytes", out.size(), len));
      return false;
    }
    const size_t take = std::min<size_t>(len - out.size(), buf_len_ - buf_pos_);
    out.append(buf_.data() + buf_pos_, take);
    buf_pos_ += take;
  }
  return true;
}

void Conn::readLoop() {
  std::string msg;
  while (!closed_ && readMessage(msg)) {
    handleMessage(msg);
    if (Ended()) break;
  }
  common::Error reason;
  {
    std::lock_guard<std::mutex> g(mu_);
    reason = end_reason_;
  }
  // A message we refused ends the connection for the peer too.
  ::shutdown(fd_, SHUT_RDWR);
  finish(std::move(reason));
}

void Conn::handleMessage(std::string_view text) {
  auto fail = [&](common::Error e) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!end_reason_) end_reason_ = e;
    }
    finish(std::move(e));
  };
  auto parsed = common::json::Parse(text);
  if (!parsed) return fail(common::Wrapf(parsed.error(), "invalid message: {}", parsed.error().Message()));
  if (!parsed->is_object()) return fail(common::Error::New("invalid message: not a JSON object"));
  const auto& o = parsed->get_object();

  auto id = readId(o);
  if (!id) return fail(id.error());

  if (auto m = o.find("method"); m != o.end()) {
    if (!m->value().is_string()) return fail(common::Error::New("invalid request: method is not a text"));
    Request req;
    req.method = std::string(m->value().get_string());
    if (auto p = o.find("params"); p != o.end()) req.params = &p->value();
    req.id = std::move(*id);
    Reply reply = handler_(req);
    if (!req.id) return;  // a notification gets no response
    std::string out;
    out.reserve(48 + reply.result_json.size() + reply.error_message.size());
    out += "{\"id\":";
    out += req.id->ToJSON();
    if (reply.ok) {
      out += ",\"result\":";
      out += reply.result_json.empty() ? "null" : reply.result_json;
    } else {
      out += ",\"error\":{\"code\":0,\"message\":";
      common::json::AppendQuoted(out, reply.error_message);
      out += '}';
    }
    out += ",\"jsonrpc\":\"2.0\"}";
    // A failed response is not retried; a broken socket ends the reader soon.
    (void)writeMessage(*life_, out);
    return;
  }

  if (o.contains("result") || o.contains("error")) {
    // JSON-RPC allows a null id on error responses to requests it could not
    // read; such a response belongs to no call and is dropped like a late one.
    if (!*id || (*id)->is_text) return;
    common::Result<boost::json::value> result{common::Error()};
    const auto e = o.find("error");
    if (e != o.end() && !e->value().is_null()) {
      if (!e->value().is_object()) return fail(common::Error::New("invalid response: error is not an object"));
      const auto& eo = e->value().get_object();
      std::string message;
      if (auto mm = eo.find("message"); mm != eo.end() && mm->value().is_string())
        message = std::string(mm->value().get_string());
      result = common::Error::New(std::move(message));
    } else {
      const auto r = o.find("result");
      result = r != o.end() ? r->value() : boost::json::value();
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_.find((*id)->num);
    if (it == pending_.end()) return;  // late: its caller gave up
    it->second->done = true;
    it->second->result = std::move(result);
    pending_.erase(it);
    cv_.notify_all();
    return;
  }
  fail(common::Error::New("invalid message: neither a request nor a response"));
}

}  // namespace zephrin::rpc
