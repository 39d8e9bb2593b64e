#include "zephrin/rpc/jsonrpc_conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/proc/priority.hpp"
#include "zephrin/rpc/leb128.hpp"

namespace zephrin::rpc {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Answers gathered before they are written in one go, at most about this many bytes.
constexpr size_t kReplyBatchBytes = 16 * 1024;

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

// A request built in place behind room for its head, so that the framed
// bytes are written without another copy. The head (the length prefix and
// `{"id":N`) is written once the id is known: when the request holds the
// turn to write.
class Frame {
 public:
  explicit Frame(size_t json_size_hint) {
    buf_.reserve(kHeadRoom + json_size_hint);
    buf_.assign(kHeadRoom, '\0');
  }
  // The text after the id member.
  std::string& rest() { return buf_; }
  // The framed request with id `id`.
  std::string_view Finish(uint64_t id) {
    char head[kHeadRoom];
    const std::string id_member = "{\"id\":" + std::to_string(id);
    std::string prefix;
    AppendUvarint(prefix, id_member.size() + buf_.size() - kHeadRoom);
    const size_t head_size = prefix.size() + id_member.size();
    std::memcpy(head, prefix.data(), prefix.size());
    std::memcpy(head + prefix.size(), id_member.data(), id_member.size());
    const size_t at = kHeadRoom - head_size;
    std::memcpy(buf_.data() + at, head, head_size);
    return std::string_view(buf_).substr(at);
  }

 private:
  // The longest LEB128 of 64 bits, `{"id":` and the longest id.
  static constexpr size_t kHeadRoom = 10 + 6 + 20;
  std::string buf_;
};

// A request without its id; `write_params` appends the "params" text, when
// given.
template <typename WriteParams>
Frame requestFrame(std::string_view method, size_t params_size_hint, const WriteParams* write_params) {
  Frame frame(64 + method.size() + params_size_hint);
  std::string& text = frame.rest();
  text += ",\"jsonrpc\":\"2.0\",\"method\":";
  common::json::AppendQuoted(text, method);
  if (write_params) {
    text += ",\"params\":";
    (*write_params)(text);
  }
  text += '}';
  return frame;
}

}  // namespace

std::string Id::ToJSON() const { return is_text ? common::json::Quote(text) : std::to_string(num); }

std::shared_ptr<Conn> Conn::Open(int fd, Handler handler, Options options) {
  auto c = TryOpen(fd, std::move(handler), options);
  if (!c) throw std::runtime_error(c.error().Message());
  return std::move(*c);
}

common::Result<std::shared_ptr<Conn>> Conn::TryOpen(int fd, Handler handler, Options options) {
  std::shared_ptr<Conn> c;
  try {
    c.reset(new Conn(fd, std::move(handler), options));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return common::Error::New("open rpc connection: out of memory");
  }
  // The worker first: a reader that cannot start then leaves a worker that
  // ends with the Close of `c`'s destructor, having handled nothing.
  try {
    c->worker_ = std::thread([raw = c.get()] { raw->workLoop(); });
  } catch (const std::system_error& e) {
    // `c` goes with its descriptor.
    return common::Error::New(fmt::format("start task rpc worker: {}", e.code().message()));
  }
  try {
    c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  } catch (const std::system_error& e) {
    return common::Error::New(fmt::format("start task rpc reader: {}", e.code().message()));
  }
  return c;
}

Conn::Conn(int fd, Handler handler, Options options)
    : fd_(fd),
      handler_(std::move(handler)),
      options_(options),
      life_(common::Context::WithCancel(common::Context::Background())) {
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  if (options_.send_buffer > 0)
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer, sizeof options_.send_buffer);
  buf_.resize(kReadChunk);
}

Conn::~Conn() {
  Close();
  // Owners keep the connection until it has ended, so the last reference
  // never goes on the reader or the worker itself.
  if (reader_.joinable()) reader_.join();
  if (worker_.joinable()) worker_.join();
  ::close(fd_);
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  // shutdown(), not close(): the reader and any writer may be blocked on the
  // descriptor right now; they wake with end-of-stream or EPIPE.
  ::shutdown(fd_, SHUT_RDWR);
  life_->Cancel();
  // The worker's and the reader's waits on each other.
  std::lock_guard<std::mutex> g(queue_mu_);
  work_cv_.notify_all();
  room_cv_.notify_all();
}

bool Conn::Wait(common::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  return ctx.CondWait(end_cv_, lock, [&] { return ended_; });
}

bool Conn::Ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

common::Error Conn::EndReason() const {
  std::lock_guard<std::mutex> g(mu_);
  return end_reason_;
}

void Conn::recordEnd(common::Error reason) {
  std::lock_guard<std::mutex> g(mu_);
  if (!end_reason_) end_reason_ = std::move(reason);
}

void Conn::complete(PendingMap& calls, const common::Error& err) {
  for (auto& [id, p] : calls) {
    if (p->then) {
      p->then(err);
    } else {
      p->cv.notify_all();
    }
  }
}

void Conn::refuseCalls() {
  PendingMap failed;
  {
    std::lock_guard<std::mutex> g(mu_);
    input_ended_ = true;
    failed.swap(pending_);
    for (auto& [id, p] : failed) {
      p->done = true;
      p->result = closedError();
    }
  }
  complete(failed, closedError());
}

void Conn::ExpireCalls(common::Clock::time_point now) {
  PendingMap expired;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->then && it->second->deadline <= now) {
        expired.insert(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  complete(expired, deadlineError());
}

void Conn::AbandonCalls(common::Error err) {
  PendingMap abandoned;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->then) {
        abandoned.insert(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  complete(abandoned, err);
}

void Conn::finish() {
  refuseCalls();
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  write_cv_.notify_all();
  end_cv_.notify_all();
}

void Conn::settle(uint64_t id, common::Result<boost::json::value> result) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // late: its caller gave up
    p = std::move(it->second);
    pending_.erase(it);
    if (!p->then) {
      p->done = true;
      p->result = std::move(result);
    }
  }
  // Only this call's waiter wakes, after the lock is free for it; a started
  // call goes on here, on the reader.
  if (p->then) {
    p->then(std::move(result));
  } else {
    p->cv.notify_all();
  }
}

template <typename Pred>
Conn::WaitEnd Conn::waitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               common::Context& ctx, std::optional<common::Clock::time_point> deadline, Pred pred) {
  for (;;) {
    if (pred()) return WaitEnd::Ready;
    // The callback takes mu_ before notifying, so a cancellation cannot slip
    // in between the check of Done() and the wait.
    common::CancelRegistration reg = ctx.TryOnCancel([this, &cv] {
      std::lock_guard<std::mutex> g(mu_);
      cv.notify_all();
    });
    WaitEnd end = WaitEnd::Ready;
    while (!pred()) {
      if (!reg.Active() || ctx.Done()) {
        end = WaitEnd::Cancelled;
        break;
      }
      if (!deadline) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && !pred()) {
        end = WaitEnd::Deadline;
        break;
      }
    }
    // The callback may be waiting for mu_: let it go before unregistering.
    lock.unlock();
    reg.Reset();
    lock.lock();
    if (pred()) return WaitEnd::Ready;
    // What we waited for was there, but another thread took it while the
    // lock was free (the turn to write, say): wait for it again.
    if (end != WaitEnd::Ready) return end;
  }
}

common::Result<boost::json::value> Conn::Call(const common::ContextPtr& ctx, std::string_view method,
                                              std::optional<std::string_view> params_json,
                                              std::optional<common::Clock::duration> timeout) {
  const auto append = [&](std::string& out) { out += *params_json; };
  Frame frame = requestFrame(method, params_json ? params_json->size() : 0, params_json ? &append : nullptr);
  auto p = std::make_shared<Pending>();
  std::optional<common::Clock::time_point> deadline;
  if (timeout) deadline = common::Clock::now() + *timeout;
  std::optional<uint64_t> id;
  // The id is taken, and the call registered, once the turn is ours: a
  // quick answer then finds its caller.
  const auto prepare = [&]() -> common::Result<std::string_view> {
    if (!(id = registerCall(p))) return closedError();
    return frame.Finish(*id);
  };
  if (auto err = writeFrame(*ctx, WriteMode::Wait, deadline, nullptr, prepare, [&] { giveBackId(id); })) {
    std::lock_guard<std::mutex> g(mu_);
    // The connection may have ended meanwhile and failed the call already.
    if (id) pending_.erase(*id);
    return err;
  }
  std::unique_lock<std::mutex> lock(mu_);
  const WaitEnd end = waitLocked(lock, p->cv, *ctx, deadline, [&] { return p->done; });
  if (end == WaitEnd::Ready) return std::move(p->result);
  // Gave up: a response that still comes matches no call and is dropped.
  pending_.erase(*id);
  return end == WaitEnd::Deadline ? deadlineError() : ctx->Err();
}

Conn::StartEnd Conn::Start(common::Context& ctx, std::string_view method, size_t params_size,
                           const ParamsWriter& write_params, common::Clock::time_point deadline, bool may_wait,
                           Done done, common::Error* err) {
  Frame frame = requestFrame(method, params_size, &write_params);
  auto p = std::make_shared<Pending>();
  p->then = std::move(done);
  p->deadline = deadline;
  std::optional<uint64_t> id;
  const auto prepare = [&]() -> common::Result<std::string_view> {
    if (!(id = registerCall(p))) return closedError();
    return frame.Finish(*id);
  };
  bool busy = false;
  common::Error e = writeFrame(ctx, may_wait ? WriteMode::Wait : WriteMode::NoWait, deadline, &busy, prepare,
                               [&] { giveBackId(id); });
  if (!e && !busy) return StartEnd::Written;
  if (busy) return StartEnd::Busy;  // nothing taken, nothing written
  if (id) {
    std::lock_guard<std::mutex> g(mu_);
    // Unless the connection's end (or an expiry) has completed the call
    // meanwhile: then its `done` has its outcome, and that is the only one.
    if (pending_.erase(*id) == 0) return StartEnd::Written;
  }
  *err = std::move(e);
  return StartEnd::Failed;
}

void Conn::giveBackId(std::optional<uint64_t>& id) {
  if (!id || pending_.erase(*id) == 0) return;
  --next_id_;
  id.reset();
}

std::optional<uint64_t> Conn::registerCall(const std::shared_ptr<Pending>& p) {
  if (ended_ || input_ended_) return std::nullopt;
  const uint64_t id = next_id_++;
  pending_.emplace(id, p);
  return id;
}

void Conn::FinishWrite(common::Context& ctx, std::optional<common::Clock::time_point> deadline) {
  (void)writeFrame(ctx, WriteMode::Rest, deadline, nullptr,
                   []() -> common::Result<std::string_view> { return std::string_view(); });
}

void Conn::writeReplies() {
  // A failed response is not retried; a broken socket ends the reader soon.
  (void)writeFrame(*life_, WriteMode::Wait, std::nullopt, nullptr,
                   [this]() -> common::Result<std::string_view> { return std::string_view(replies_); });
}

common::Error Conn::sendPiece(common::Context& ctx, std::string_view piece, bool may_wait,
                              std::optional<common::Clock::time_point> deadline, size_t& sent, bool& lost) {
  while (sent < piece.size()) {
    ssize_t n = ::send(fd_, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!may_wait) return {};  // no room now: what is sent is sent
      std::optional<common::Clock::duration> left;
      if (deadline) left = std::max<common::Clock::duration>(*deadline - common::Clock::now(), {});
      auto w = common::WaitFd(ctx, fd_, POLLOUT, left);
      if (w == common::WaitResult::Ready) continue;
      return w == common::WaitResult::Timeout ? deadlineError()
             : ctx.Done()                     ? ctx.Err()
                                              : common::Error::New("write: poll failed");
    }
    lost = true;
    return closed_ ? closedError() : osError("write", n < 0 ? errno : EPIPE);
  }
  return {};
}

template <typename Prepare, typename Unsent>
common::Error Conn::writeFrame(common::Context& ctx, WriteMode mode, std::optional<common::Clock::time_point> deadline,
                               bool* busy, Prepare prepare, Unsent unsent) {
  std::string rest;  // the rest another write left: sent before our own message
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (mode == WriteMode::NoWait && (writing_ || !rest_.empty()) && !ended_) {
      *busy = true;
      return {};
    }
    if (mode == WriteMode::Rest && (writing_ || rest_.empty())) return {};
    // The turn to write is waited for without holding the lock: the wait
    // releases it.
    ++write_waiters_;
    const WaitEnd end = waitLocked(lock, write_cv_, ctx, deadline, [&] { return !writing_ || ended_; });
    --write_waiters_;
    if (ended_ || closed_) return closedError();
    if (end == WaitEnd::Deadline) return deadlineError();
    if (end == WaitEnd::Cancelled) return ctx.Err();
    rest.swap(rest_);
    writing_ = true;
  }
  const bool may_wait = mode != WriteMode::NoWait;
  bool lost = false;
  std::string left;  // what stays unsent of a message begun
  bool own_unsent = false;  // our own message was made, and none of it went nor stays
  common::Error err;
  size_t sent = 0;
  if (!rest.empty()) {
    err = sendPiece(ctx, rest, may_wait, deadline, sent, lost);
    if (sent < rest.size()) left = rest.substr(sent);
  }
  // Our own message begins only once the rest is out: only then does it
  // take what depends on the turn (a request's id).
  if (left.empty() && !err && !lost) {
    std::string_view own;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto bytes = prepare();
      if (bytes) {
        own = *bytes;
      } else {
        err = bytes.error();
      }
    }
    sent = 0;
    if (!err && !own.empty()) {
      err = sendPiece(ctx, own, may_wait, deadline, sent, lost);
      // Begun, it is sent whole: without waiting, even with no room for
      // any of it (it has its id), and after a time limit part-way. A
      // request whose time ran out before any of it went is not sent, and
      // gives its id back.
      if (sent < own.size() && (sent > 0 || !may_wait)) left.assign(own.substr(sent));
      own_unsent = sent == 0 && left.empty();
    }
  }
  if (lost) {
    left.clear();
    Close();  // the socket failed, perhaps part-way through a message: the stream is lost
  }
  bool rest_waits, waiters;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (own_unsent) unsent();
    writing_ = false;
    if (!closed_) rest_ = std::move(left);
    rest_waits = !rest_.empty();
    waiters = write_waiters_ > 0;
  }
  // One waiting writer takes the turn (and the rest first); the others keep
  // waiting for theirs. Most writes have nobody waiting.
  if (waiters) write_cv_.notify_one();
  if (rest_waits && options_.rest_left) options_.rest_left();
  return err;
}

Conn::Input Conn::receive() {
  // Unread bytes to the front, with room for the whole of the next message.
  if (buf_pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + buf_pos_, buf_len_ - buf_pos_);
    buf_len_ -= buf_pos_;
    buf_pos_ = 0;
  }
  if (need_ > buf_.size()) {
    buf_.resize(need_);
  } else if (buf_len_ == 0 && buf_.size() > kReadChunk) {
    buf_.resize(kReadChunk);  // a big message has gone: give its room back
    buf_.shrink_to_fit();
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf_.data() + buf_len_, buf_.size() - buf_len_, 0);
    if (n > 0) {
      buf_len_ += static_cast<size_t>(n);
      return Input::Data;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // After our own Close() a failing read is the end we asked for.
      if (!closed_) recordEnd(osError("read", errno));
      return Input::End;
    }
    // The end of the stream: only between two messages is it orderly.
    if (buf_len_ > 0 && !closed_) {
      UvarintDecoder dec;
      UvarintDecoder::State st = UvarintDecoder::State::NeedMore;
      size_t p = 0;
      while (p < buf_len_ && st == UvarintDecoder::State::NeedMore) st = dec.Feed(static_cast<uint8_t>(buf_[p++]));
      if (st == UvarintDecoder::State::NeedMore)
        recordEnd(common::Error::New("read: unexpected end of stream inside a length prefix"));
      else
        recordEnd(common::Error::New(fmt::format("read: unexpected end of stream after {} of {} message bytes",
                                                 buf_len_ - p, dec.Value())));
    }
    return Input::End;
  }
}

Conn::Taken Conn::takeBuffered() {
  while (buf_pos_ < buf_len_) {
    // At the bound the rest waits here: the caller waits for room and comes
    // back for it before it reads again.
    if (atBound()) return Taken::Bound;
    UvarintDecoder dec;
    UvarintDecoder::State st = UvarintDecoder::State::NeedMore;
    size_t p = buf_pos_;
    while (p < buf_len_ && st == UvarintDecoder::State::NeedMore) st = dec.Feed(static_cast<uint8_t>(buf_[p++]));
    if (st == UvarintDecoder::State::Invalid) {
      recordEnd(common::Error::New("invalid message length prefix: not an unsigned LEB128 number"));
      return Taken::Bad;
    }
    if (st == UvarintDecoder::State::NeedMore) return Taken::All;  // the rest of the prefix is still to come
    const uint64_t len = dec.Value();
    if (len > kMaxMessageBytes) {
      recordEnd(common::Error::New(
          fmt::format("message length {} exceeds the limit of {} bytes", len, kMaxMessageBytes)));
      return Taken::Bad;
    }
    if (buf_len_ - p < len) {
      need_ = p - buf_pos_ + len;
      return Taken::All;
    }
    need_ = 0;
    const std::string_view text(buf_.data() + p, len);
    buf_pos_ = p + len;
    if (!takeMessage(text)) return Taken::Bad;
  }
  buf_pos_ = buf_len_ = 0;
  return Taken::All;
}

void Conn::readLoop() {
  for (;;) {
    if (closed_) break;
    const Taken taken = takeBuffered();
    handOver();
    if (taken == Taken::Bad) break;
    // Complete messages left in the buffer are taken before anything more
    // is read: the peer may have nothing more to send until they are.
    if (taken == Taken::Bound) {
      waitForRoom();
      continue;
    }
    if (receive() == Input::End) break;
  }
  // Nothing more can answer our calls; the worker answers what was read.
  refuseCalls();
  {
    std::lock_guard<std::mutex> g(queue_mu_);
    input_done_ = true;
    work_cv_.notify_one();
  }
  threadDone();
}

void Conn::handOver() {
  if (incoming_.empty()) return;
  std::lock_guard<std::mutex> g(queue_mu_);
  for (auto& q : incoming_) requests_.push_back(std::move(q));
  incoming_.clear();
  if (worker_waiting_) work_cv_.notify_one();
}

bool Conn::atBound() const {
  return unhandled_.load(std::memory_order_relaxed) >= kMaxUnhandledRequests ||
         unhandled_bytes_.load(std::memory_order_relaxed) >= kMaxUnhandledRequestBytes;
}

void Conn::waitForRoom() {
  std::unique_lock<std::mutex> lock(queue_mu_);
  reader_waiting_ = true;
  room_cv_.wait(lock, [&] { return closed_ || !atBound(); });
  reader_waiting_ = false;
}

void Conn::workLoop() {
  if (options_.handler_nice > 0) {
    // Failing leaves the worker at the reader's priority: slower to give way
    // under load, nothing worse.
    (void)common::proc::MakeThisThreadBatchWork(options_.handler_nice);
  }
  std::deque<Queued> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      worker_waiting_ = true;
      work_cv_.wait(lock, [&] { return closed_ || input_done_ || !requests_.empty(); });
      worker_waiting_ = false;
      if (closed_ || requests_.empty()) break;  // closed, or the reader is done and all is handled
      batch.swap(requests_);
    }
    while (!batch.empty() && !closed_) {
      serve(batch.front());
      const size_t bytes = batch.front().bytes;
      batch.pop_front();
      // Only the reader adds and only this thread takes away: the reader,
      // when it waits, waits for the moment both fall below their bounds.
      const size_t count_was = unhandled_.fetch_sub(1, std::memory_order_relaxed);
      const size_t bytes_was = unhandled_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
      const bool was_bound = count_was >= kMaxUnhandledRequests || bytes_was >= kMaxUnhandledRequestBytes;
      if (was_bound && count_was - 1 < kMaxUnhandledRequests && bytes_was - bytes < kMaxUnhandledRequestBytes) {
        std::lock_guard<std::mutex> g(queue_mu_);
        if (reader_waiting_) room_cv_.notify_one();
      }
      // The answers to requests queued together go out together, once the
      // last of them is handled (or many have gathered).
      if (batch.empty() || replies_.size() >= kReplyBatchBytes) flushReplies();
    }
    batch.clear();
  }
  if (!closed_) flushReplies();
  // A message we refused ends the connection for the peer too.
  ::shutdown(fd_, SHUT_RDWR);
  threadDone();
}

void Conn::threadDone() {
  if (threads_.fetch_sub(1) == 1) finish();
}

void Conn::serve(const Queued& q) {
  Reply reply = handler_(q.req);
  if (!q.req.id) return;  // a notification gets no response
  std::string& out = reply_json_;
  out.clear();
  out += "{\"id\":";
  out += q.req.id->ToJSON();
  if (reply.ok) {
    out += ",\"result\":";
    out += reply.result_json.empty() ? "null" : reply.result_json;
  } else {
    out += ",\"error\":{\"code\":0,\"message\":";
    common::json::AppendQuoted(out, reply.error_message);
    out += '}';
  }
  out += ",\"jsonrpc\":\"2.0\"}";
  AppendUvarint(replies_, out.size());
  replies_ += out;
}

void Conn::flushReplies() {
  if (replies_.empty()) return;
  writeReplies();
  replies_.clear();
  if (replies_.capacity() > kReplyBatchBytes * 2) replies_.shrink_to_fit();
}

bool Conn::takeMessage(std::string_view text) {
  auto parsed = common::json::Parse(text);
  if (!parsed) {
    recordEnd(common::Wrapf(parsed.error(), "invalid message: {}", parsed.error().Message()));
    return false;
  }
  if (!parsed->is_object()) {
    recordEnd(common::Error::New("invalid message: not a JSON object"));
    return false;
  }
  auto& o = parsed->get_object();
  auto id = readId(o);
  if (!id) {
    recordEnd(id.error());
    return false;
  }

  if (auto m = o.find("method"); m != o.end()) {
    if (!m->value().is_string()) {
      recordEnd(common::Error::New("invalid request: method is not a text"));
      return false;
    }
    std::string method(m->value().get_string());
    incoming_.push_back(Queued{std::move(*parsed), {}, text.size()});
    unhandled_.fetch_add(1, std::memory_order_relaxed);
    unhandled_bytes_.fetch_add(text.size(), std::memory_order_relaxed);
    Queued& q = incoming_.back();
    q.req.method = std::move(method);
    q.req.id = std::move(*id);
    const auto& qo = q.doc.get_object();
    if (auto p = qo.find("params"); p != qo.end()) q.req.params = &p->value();
    return true;
  }

  if (o.contains("result") || o.contains("error")) {
    // JSON-RPC allows a null id on error responses to requests it could not
    // read; such a response belongs to no call and is dropped like a late one.
    if (!*id || (*id)->is_text) return true;
    common::Result<boost::json::value> result{common::Error()};
    const auto e = o.find("error");
    if (e != o.end() && !e->value().is_null()) {
      if (!e->value().is_object()) {
        recordEnd(common::Error::New("invalid response: error is not an object"));
        return false;
      }
      const auto& eo = e->value().get_object();
      std::string message;
      if (auto mm = eo.find("message"); mm != eo.end() && mm->value().is_string())
        message = std::string(mm->value().get_string());
      result = common::Error::New(std::move(message));
    } else {
      const auto r = o.find("result");
      result = r != o.end() ? std::move(r->value()) : boost::json::value();
    }
    settle((*id)->num, std::move(result));
    return true;
  }
  recordEnd(common::Error::New("invalid message: neither a request nor a response"));
  return false;
}

}  // namespace zephrin::rpc
