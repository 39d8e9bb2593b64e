// A JSON-RPC 2.0 peer over a connected stream socket, in the radio side's
// framing: every message is its JSON text preceded by the text's byte length
// as an unsigned LEB128 number, nothing in between.
//
// Both sides call. Each connection has two threads:
//   - the reader reads the peer's messages. A response completes its call
//     the moment it is read, whatever the peer sent before it (a call made
//     with Start goes on right there, on the reader). Requests are not
//     handled while they are read: they are queued for the worker.
//   - the worker hands the queued requests to the handler one at a time, in
//     arrival order, and writes the answers to the requests it found queued
//     together in one go once the last of them is handled. It may run at a
//     lower CPU priority than the reader (Options::handler_nice), so that
//     answers to our calls are read first when the cores are busy.
// At most kMaxUnhandledRequests requests, and about kMaxUnhandledRequestBytes
// of their text, wait read but unhandled (queued, or being handled); at
// either bound the reader stops reading until the worker has caught up (the
// socket's own buffer then holds the peer back). Our own calls may come from
// any thread and wait, each on its own, for the response with their id.
//
// Writing: one message at a time holds the connection's turn to write, and
// no message's bytes ever follow part of another's. A write that cannot send
// the whole of its message (a write started without waiting that found room
// for part of it or none, or one whose time ran out part-way) keeps the turn
// for the rest and returns: the next writer in turn sends that rest before its
// own message, and Options::rest_left tells the owner, who sees that
// FinishWrite runs when no other write follows.
//
// Messages written (members in this order, nothing else):
//   request   {"id":N,"jsonrpc":"2.0","method":M[,"params":P]}
//   success   {"id":ID,"result":R,"jsonrpc":"2.0"}
//   error     {"id":ID,"error":{"code":0,"message":T},"jsonrpc":"2.0"}
// Our request ids start at 0 on every connection and grow by one per call
// written: a call takes its id once it holds the turn to write, so the peer
// sees 0, 1, 2, ... whatever calls gave up or were handed on before.
//
// Messages read: an object with "method" is a request (a notification when
// it has no "id"); one with "result" or "error" is a response; an "id" is an
// unsigned integer or a text; "jsonrpc" is not checked. A response whose id
// matches no waiting call (one that gave up at its time limit, say) is
// dropped. Anything else that cannot be read or decoded ends the connection:
// a length prefix that is not valid LEB128 or announces more than 1 MiB, bad
// JSON, a message of neither kind, an id of another type. The requests read
// before such a message, or before the peer's end of the stream, are still
// handled and answered; calls waiting at that point fail at once. The
// connection has ended once both threads are done.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

struct ConnOptions {
  // Above 0: the worker runs as batch work with this much added to its nice
  // value (common::proc::MakeThisThreadBatchWork); 0 leaves it at the
  // reader's priority.
  int handler_nice = 0;
  // Called on the writer's thread, with no lock held, when a write leaves
  // part of its message unsent (see "Writing" above); none: the rest waits
  // for the next writer.
  std::function<void()> rest_left;
  // Above 0: the socket's send buffer (SO_SNDBUF) is set to this many bytes.
  int send_buffer = 0;
};

class Conn {
 public:
  // Requests read but not yet handled, at most; beyond that the reader stops
  // reading.
  static constexpr size_t kMaxUnhandledRequests = 256;
  // Text of the requests read but not yet handled; once they hold this much
  // the reader stops reading too.
  static constexpr size_t kMaxUnhandledRequestBytes = 8u << 20;  // 8 MiB

  using Options = ConnOptions;

  // Takes ownership of the connected socket `fd` and starts the reader and
  // the worker.
  static std::shared_ptr<Conn> Open(int fd, Handler handler, Options options = {});
  // As Open, but a thread that cannot be created is an error ("start task
  // rpc reader: ..." or "start task rpc worker: ...") instead of an
  // exception; `fd` is closed then.
  static common::Result<std::shared_ptr<Conn>> TryOpen(int fd, Handler handler, Options options = {});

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

  // A call started with Start: `done` gets its outcome, as Call would give it.
  using Done = std::function<void(common::Result<boost::json::value>)>;
  enum class StartEnd {
    Written,  // the request is on its way, perhaps none or part of it yet (or the call has ended already): `done` runs once
    Busy,     // `may_wait` was false and another message held the turn: nothing written, no id taken
    Failed,   // the request could not be written (`*err`): `done` does not run
  };
  // Writes a call without waiting for its answer. `done` runs once, with the
  // result or the failure: on the reader thread when the answer is read or
  // the connection ends, or in ExpireCalls or AbandonCalls, possibly before
  // Start returns. The reader does not watch the clock: the owner of the
  // call ends it at `deadline` with ExpireCalls. With `may_wait` false,
  // Start does not wait for another writer's turn nor for room in the
  // socket: the caller may be the reader itself, which must never wait on
  // a peer that may be waiting on it. Such a call that finds the turn free
  // but room for only part of its request (or none) is Written, and the
  // rest keeps the turn (see "Writing" above).
  // `write_params` appends the "params" JSON text (about `params_size`
  // bytes) to the request being built, so that a big parameter is written
  // once, in place.
  using ParamsWriter = std::function<void(std::string& out)>;
  StartEnd Start(common::Context& ctx, std::string_view method, size_t params_size, const ParamsWriter& write_params,
                 common::Clock::time_point deadline, bool may_wait, Done done, common::Error* err);
  // Sends the rest of a message a write left unsent, waiting for room until
  // `deadline` or the end of `ctx` (then the rest is left again, and
  // rest_left told again). Nothing to do when no rest is waiting, or when
  // another writer has the turn (that writer sends the rest first).
  void FinishWrite(common::Context& ctx, std::optional<common::Clock::time_point> deadline);
  // Ends the started calls whose deadline is not after `now` with "context
  // deadline exceeded"; their `done` runs here.
  void ExpireCalls(common::Clock::time_point now);
  // Ends every started call with `err`; their `done` runs here.
  void AbandonCalls(common::Error err);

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
  // One call waiting for its response; woken alone when it comes. A call
  // made with Start has `then` and its deadline instead of a waiter.
  struct Pending {
    std::condition_variable cv;
    bool done = false;  // guarded by mu_
    common::Result<boost::json::value> result{common::Error()};
    Done then;
    common::Clock::time_point deadline{};
  };
  using PendingMap = std::map<uint64_t, std::shared_ptr<Pending>>;
  // A request read but not handled yet: `req.params` points into `doc`.
  struct Queued {
    boost::json::value doc;
    Request req;
    size_t bytes = 0;  // the request's text
  };
  enum class Input { Data, End };

  Conn(int fd, Handler handler, Options options);
  void readLoop();
  void workLoop();
  // Whether the unhandled requests are at one of their bounds.
  bool atBound() const;
  // Waits (on the reader) until the unhandled requests are below both
  // bounds, or the connection is closed.
  void waitForRoom();
  // Queues the requests taken since the last hand-over for the worker.
  void handOver();
  // One of the two threads is done; the last one ends the connection.
  void threadDone();
  // One read from the socket into buf_, waiting for data.
  Input receive();
  // Takes the complete messages out of buf_ while the unhandled requests
  // are below their bounds: responses complete their
  // calls, requests go to incoming_. All: nothing complete is left in buf_;
  // Bound: it stopped at the bound with complete messages left; Bad: a
  // message could not be read (recorded as the end reason).
  enum class Taken { All, Bound, Bad };
  Taken takeBuffered();
  bool takeMessage(std::string_view text);
  // Handles one request; its answer joins replies_.
  void serve(const Queued& q);
  void flushReplies();
  void settle(uint64_t id, common::Result<boost::json::value> result);
  // Completes calls taken out of pending_: started ones through `then`,
  // waiting ones by waking their waiter. Called without the lock.
  static void complete(PendingMap& calls, const common::Error& err);
  // The peer will answer nothing more: waiting calls fail, new ones are
  // refused.
  void refuseCalls();
  void recordEnd(common::Error reason);
  void finish();
  // How a write takes the turn: waiting for it and for room (Wait); not at
  // all when the turn is held (NoWait: *busy set, nothing written), and
  // without waiting for room; or only to send a rest left unsent, and only
  // when no writer has the turn (Rest).
  enum class WriteMode { Wait, NoWait, Rest };
  // Writes one framed message after any rest left unsent, giving up when
  // `ctx` ends or `deadline` passes; what is left unsent of a message begun
  // stays as the rest (see "Writing" above). prepare() runs under mu_ once
  // the turn is ours and gives the bytes to write, or an error that hands
  // the turn back unused. When nothing of those bytes went and none of them
  // stays as the rest (a wait for room gave up), unsent() runs under mu_
  // before the turn is handed on, so that a call can give its id back. A
  // failing socket closes the connection.
  struct NothingToUndo {
    void operator()() const {}
  };
  template <typename Prepare, typename Unsent = NothingToUndo>
  common::Error writeFrame(common::Context& ctx, WriteMode mode, std::optional<common::Clock::time_point> deadline,
                           bool* busy, Prepare prepare, Unsent unsent = {});
  // Under mu_, for a call whose request was not sent at all: unless the
  // connection's end has completed it already, it is unregistered and its
  // id (the last one taken, the turn still being held) is given back.
  void giveBackId(std::optional<uint64_t>& id);
  // Sends piece[sent..], waiting for room (until `deadline` or the end of
  // `ctx`) only with `may_wait`; `sent` grows by what went. `lost`: the
  // socket failed.
  common::Error sendPiece(common::Context& ctx, std::string_view piece, bool may_wait,
                          std::optional<common::Clock::time_point> deadline, size_t& sent, bool& lost);
  // Under mu_, once a call holds the turn: the call's id, with `p`
  // registered under it; none when no answer can come any more.
  std::optional<uint64_t> registerCall(const std::shared_ptr<Pending>& p);
  // Writes the replies gathered, waiting as long as the connection lives.
  void writeReplies();
  // Waits on `cv` (with `lock` on mu_) until pred() holds, `ctx` ends or
  // `deadline` passes. The time limit of a call is kept here rather than in
  // a child context of the caller's, so that a call ending never races with
  // the cancellation of the caller's context.
  enum class WaitEnd { Ready, Cancelled, Deadline };
  template <typename Pred>
  WaitEnd waitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, common::Context& ctx,
                     std::optional<common::Clock::time_point> deadline, Pred pred);

  const int fd_;
  Handler handler_;
  const Options options_;
  std::thread reader_;
  std::thread worker_;
  common::ContextPtr life_;  // cancelled by Close(); bounds the worker's writes
  std::atomic<int> threads_{2};  // reader and worker not yet done

  // Used only by the reader thread: bytes [buf_pos_, buf_len_) of buf_ are
  // read but not yet taken; need_ is how many bytes from buf_pos_ the next
  // message needs in one piece; incoming_ holds the requests taken since the
  // last hand-over.
  std::vector<char> buf_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
  size_t need_ = 0;
  std::deque<Queued> incoming_;
  // Used only by the worker: answers not yet written (framed) and the text
  // of the one being made.
  std::string replies_;
  std::string reply_json_;

  // Between the reader and the worker.
  std::mutex queue_mu_;
  std::condition_variable work_cv_;  // the worker's wait for requests
  std::condition_variable room_cv_;  // the reader's wait for room
  std::deque<Queued> requests_;      // guarded by queue_mu_
  bool input_done_ = false;          // the reader is done: nothing more comes; guarded by queue_mu_
  bool worker_waiting_ = false;      // guarded by queue_mu_
  bool reader_waiting_ = false;      // guarded by queue_mu_
  // Requests taken by the reader and not yet handled: in incoming_, in
  // requests_ or in the worker's hands.
  std::atomic<size_t> unhandled_{0};
  std::atomic<size_t> unhandled_bytes_{0};  // their text

  mutable std::mutex mu_;
  std::condition_variable write_cv_;  // the turn to write
  std::condition_variable end_cv_;    // the end of the connection
  bool ended_ = false;                // guarded by mu_
  bool input_ended_ = false;          // no response can come any more; guarded by mu_
  common::Error end_reason_;          // guarded by mu_
  PendingMap pending_;  // guarded by mu_
  // The turn to write: held by a writer in its send loop (writing_), or by
  // the rest of a message left unsent with no writer sending it (rest_).
  bool writing_ = false;  // guarded by mu_
  int write_waiters_ = 0;  // writers waiting for the turn; guarded by mu_
  std::string rest_;      // guarded by mu_
  uint64_t next_id_ = 0;  // the id of the next call written; guarded by mu_
  std::atomic<bool> closed_{false};
};

}  // namespace zephrin::rpc
