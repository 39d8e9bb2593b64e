// A JSON-RPC 2.0 peer over a connected stream socket, in the radio side's
// framing: every message is its JSON text preceded by the text's byte length
// as an unsigned LEB128 number, nothing in between.
//
// Both sides call. Incoming requests are handed to the handler one at a
// time, in arrival order, on the connection's reader thread; our own calls
// may come from any thread and wait for the response with the same id.
//
// Messages written (members in this order, nothing else):
//   request   {"id":N,"jsonrpc":"2.0","method":M[,"params":P]}
//   success   {"id":ID,"result":R,"jsonrpc":"2.0"}
//   error     {"id":ID,"error":{"code":0,"message":T},"jsonrpc":"2.0"}
// Our request ids start at 0 on every connection and grow by one per call.
//
// Messages read: an object with "method" is a request (a notification when
// it has no "id"); one with "result" or "error" is a response; an "id" is an
// unsigned integer or a text; "jsonrpc" is not checked. A response whose id
// matches no waiting call (one that gave up at its time limit, say) is
// dropped. Anything else that cannot be read or decoded ends the connection:
// a length prefix that is not valid LEB128 or announces more than 1 MiB, bad
// JSON, a message of neither kind, an id of another type.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/error.hpp"

namespace zephrin::rpc {

// A request id as received: an unsigned integer or a text.
struct Id {
  bool is_text = false;
  uint64_t num = 0;
  std::string text;
  // The id's JSON form, for echoing it in the response.
  std::string ToJSON() const;
};

struct Request {
  std::string method;
  const boost::json::value* params = nullptr;  // none when the member is absent
  std::optional<Id> id;                        // none for a notification
};

// A handler's answer: a result (JSON text made by the project's writer) or
// an error, sent as an error response with code 0 and the text as message.
struct Reply {
  bool ok = true;
  std::string result_json;
  std::string error_message;
  static Reply Result(std::string json) { return Reply{true, std::move(json), {}}; }
  static Reply Error(std::string message) { return Reply{false, {}, std::move(message)}; }
};

using Handler = std::function<Reply(const Request&)>;

// Error texts callers may compare.
inline constexpr const char* kConnectionClosed = "connection is closed";

class Conn {
 public:
  // Takes ownership of the connected socket `fd` and starts the reader.
  static std::shared_ptr<Conn> Open(int fd, Handler handler);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Calls `method` on the peer and waits for its response. `params_json`
  // (JSON text) becomes the "params" member; none leaves it out. The call
  // ends with the result, with the peer's error response (ErrorKind::Generic,
  // its message), with "connection is closed" (ErrorKind::Closed), or when
  // `ctx` ends or `timeout` runs out ("context deadline exceeded",
  // ErrorKind::DeadlineExceeded); a response arriving later is dropped.
  common::Result<boost::json::value> Call(const common::ContextPtr& ctx, std::string_view method,
                                          std::optional<std::string_view> params_json,
                                          std::optional<common::Clock::duration> timeout);

  // Shuts the socket down: the reader ends, waiting calls fail with
  // "connection is closed". Idempotent; safe from any thread. The descriptor
  // itself is closed only when the last reference goes.
  void Close();

  // Waits until the connection has ended, or `ctx` is cancelled (false).
  bool Wait(common::Context& ctx);
  bool Ended() const;
  // Why the connection ended: none for the peer's orderly close or our own
  // Close(); otherwise the read or protocol failure.
  common::Error EndReason() const;

 private:
  struct Pending {
    bool done = false;
    common::Result<boost::json::value> result{common::Error()};
  };

  Conn(int fd, Handler handler);
  void readLoop();
  // Reads one framed message into `out`; false at the end of the stream or on
  // failure (recorded in end_reason_).
  bool readMessage(std::string& out);
  bool fill();  // more bytes into buf_; false at end or failure
  void handleMessage(std::string_view text);
  // Writes one whole message, giving up when `ctx` ends or `deadline`
  // passes. A write cut off part-way closes the connection, since the
  // framing cannot recover from half a message.
  common::Error writeMessage(common::Context& ctx, std::string_view json,
                             std::optional<common::Clock::time_point> deadline = std::nullopt);
  // Waits on cv_ (with `lock` on mu_) until pred() holds, `ctx` ends or
  // `deadline` passes. The time limit of a call is kept here rather than in
  // a child context of the caller's, so that a call ending never races with
  // the cancellation of the caller's context.
  enum class WaitEnd { Ready, Cancelled, Deadline };
  template <typename Pred>
  WaitEnd waitLocked(std::unique_lock<std::mutex>& lock, common::Context& ctx,
                     std::optional<common::Clock::time_point> deadline, Pred pred);
  void finish(common::Error reason);

  const int fd_;
  Handler handler_;
  std::thread reader_;
  common::ContextPtr life_;  // cancelled by Close(); bounds the reader's own writes

  // Read buffer, used only by the reader thread: bytes [buf_pos_, buf_len_)
  // are unread.
  std::vector<char> buf_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // pending results, writer hand-over and the end
  bool ended_ = false;                                  // guarded by mu_
  common::Error end_reason_;                            // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  bool writing_ = false;  // one message on the wire at a time; guarded by mu_
  std::atomic<uint64_t> next_id_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace zephrin::rpc
