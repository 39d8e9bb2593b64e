#include "zephrin/rpc/jsonrpc_conn.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/testing/read_testing.hpp"
#include "zephrin/rpc/leb128.hpp"

namespace zephrin::rpc {
namespace {

using namespace std::chrono_literals;

// The far end of the connection, driven by hand: raw frames in and out.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  void WriteRaw(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void Write(const std::string& json) {
    std::string f;
    AppendUvarint(f, json.size());
    WriteRaw(f + json);
  }
  // The next frame's text; empty at the end of the stream or after 10 s.
  std::string Read() {
    UvarintDecoder d;
    for (;;) {
      int b = readByte();
      if (b < 0) return "";
      if (d.Feed(static_cast<uint8_t>(b)) == UvarintDecoder::State::Done) break;
    }
    std::string out;
    while (out.size() < d.Value()) {
      int b = readByte();
      if (b < 0) return "";
      out.push_back(static_cast<char>(b));
    }
    return out;
  }
  // True when the other side has closed the stream.
  bool SeesEnd() { return readByte() < 0 && eof_; }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // The next byte within 10 s; -1 at the end (eof_), on a failure or after
  // the 10 s.
  int readByte() {
    std::string c;
    ssize_t n = common::testing::ReadSome(fd_, c, common::testing::DeadlineIn(std::chrono::seconds(10)), 1);
    if (n == 0 || (n < 0 && errno != ETIMEDOUT)) eof_ = true;
    return n > 0 ? static_cast<uint8_t>(c[0]) : -1;
  }
  int fd_;
  bool eof_ = false;
};

struct Pair {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Peer> peer;
};

Pair makePair(Handler h = nullptr, Conn::Options options = {}) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  if (!h) h = [](const Request&) { return Reply::Result("\"pong\""); };
  return {Conn::Open(sv[0], std::move(h), options), std::make_unique<Peer>(sv[1])};
}

// The calling thread's scheduling policy and nice value.
struct Scheduling {
  int policy = -1;
  int nice = 0;
};
Scheduling thisThread() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  return {::sched_getscheduler(0), errno == 0 ? nice : -100};
}

common::ContextPtr bg() { return common::Context::Background(); }

std::string framed(const std::string& json) {
  std::string f;
  AppendUvarint(f, json.size());
  return f + json;
}

// A handler that holds every request until Release(), noting their ids.
class HeldHandler {
 public:
  Handler handler() {
    return [this](const Request& r) {
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(r.id ? r.id->num : 0);
        cv_.notify_all();
      }
      released_.wait();
      return Reply::Result("\"done\"");
    };
  }
  // Waits until the handler has been entered `n` times.
  bool WaitEntered(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }
  void Release() {
    if (!released_called_.exchange(true)) release_.set_value();
  }
  // Releases the handler when it goes: made after the connection, so that a
  // failed assertion never leaves the reader held while the connection ends.
  auto ReleaseAtExit() {
    struct Guard {
      HeldHandler* h;
      ~Guard() { h->Release(); }
    };
    return Guard{this};
  }
  std::vector<uint64_t> Seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_{release_.get_future().share()};
  std::atomic<bool> released_called_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> seen_;
};

TEST(JsonRpcConn, CallsCarryGrowingIdsAndTheirExactForm) {
  auto p = makePair();
  auto first = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "getWirelessInfo", std::nullopt, std::nullopt); });
  EXPECT_EQ(p.peer->Read(), R"({"id":0,"jsonrpc":"2.0","method":"getWirelessInfo"})");
  p.peer->Write(R"({"jsonrpc":"2.0","id":0,"result":{"interfaces":[]}})");
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(boost::json::serialize(*r), R"({"interfaces":[]})");

  auto second = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "injectFrame", "\"AAAA\"", 5s); });
  EXPECT_EQ(p.peer->Read(), R"({"id":1,"jsonrpc":"2.0","method":"injectFrame","params":"AAAA"})");
  p.peer->Write(R"({"id":1,"result":null})");
  EXPECT_TRUE(second.get().ok());
}

TEST(JsonRpcConn, FailureKindsAreToldApart) {
  auto p = makePair();
  // An error response.
  auto call = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "injectFrame", "\"\"", 5s); });
  ASSERT_NE(p.peer->Read(), "");
  p.peer->Write(R"({"id":0,"error":{"code":-32000,"message":"radio is down"}})");
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "radio is down");
  EXPECT_TRUE(r.error().Is(common::ErrorKind::Generic));

  // The time limit, then the late answer is dropped and the next call gets its own.
  auto slow = p.conn->Call(bg(), "injectFrame", "\"\"", 50ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().Is(common::ErrorKind::DeadlineExceeded));
  EXPECT_EQ(slow.error().Message(), "context deadline exceeded");
  EXPECT_NE(p.peer->Read(), "");
  p.peer->Write(R"({"id":1,"result":"late"})");
  auto next = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "ping", std::nullopt, 5s); });
  EXPECT_EQ(p.peer->Read(), R"({"id":2,"jsonrpc":"2.0","method":"ping"})");
  p.peer->Write(R"({"id":2,"result":"mine"})");
  auto n = next.get();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->as_string(), "mine");

  // The connection ends while a call waits, and calls after the end.
  auto waiting = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "getWirelessInfo", std::nullopt, std::nullopt); });
  EXPECT_NE(p.peer->Read(), "");
  p.peer->Close();
  auto c = waiting.get();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(common::ErrorKind::Closed));
  EXPECT_EQ(c.error().Message(), "connection is closed");
  auto after = p.conn->Call(bg(), "ping", std::nullopt, 5s);
  EXPECT_TRUE(after.error().Is(common::ErrorKind::Closed));
  EXPECT_FALSE(p.conn->EndReason()) << p.conn->EndReason().Message();  // an orderly close by the peer
}

TEST(JsonRpcConn, CancellingTheCallersContextEndsTheCall) {
  auto p = makePair();
  auto ctx = common::Context::WithCancel(bg());
  auto call = std::async(std::launch::async, [&] { return p.conn->Call(ctx, "getWirelessInfo", std::nullopt, std::nullopt); });
  EXPECT_NE(p.peer->Read(), "");
  ctx->Cancel();
  auto r = call.get();
  EXPECT_TRUE(r.error().Is(common::ErrorKind::Cancelled));
}

TEST(JsonRpcConn, ConcurrentCallsGetTheirOwnAnswers) {
  auto p = makePair();
  std::vector<std::future<common::Result<boost::json::value>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return p.conn->Call(bg(), "m", std::nullopt, 10s); }));
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(boost::json::parse(p.peer->Read()).at("id").to_number<uint64_t>());
  for (auto it = ids.rbegin(); it != ids.rend(); ++it)
    p.peer->Write(fmt::format(R"({{"id":{},"result":{}}})", *it, *it * 10));
  std::set<uint64_t> seen;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok());
    seen.insert(r->as_int64() / 10);
  }
  EXPECT_EQ(seen, (std::set<uint64_t>{0, 1, 2, 3}));
}

TEST(JsonRpcConn, AnAnswerDoesNotWaitForTheRequestReadBeforeIt) {
  HeldHandler held;
  auto p = makePair(held.handler());
  const auto release = held.ReleaseAtExit();
  auto call = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "getWirelessInfo", std::nullopt, 30s); });
  EXPECT_EQ(p.peer->Read(), R"({"id":0,"jsonrpc":"2.0","method":"getWirelessInfo"})");
  // One write: a request of the peer's, then the answer to our call.
  p.peer->WriteRaw(framed(R"({"id":7,"jsonrpc":"2.0","method":"sendFrame","params":"AAAA"})") +
                   framed(R"({"id":0,"result":{"interfaces":[]},"jsonrpc":"2.0"})"));
  ASSERT_TRUE(held.WaitEntered(1));
  // The handler of request 7 is still held, and the call has its answer.
  auto r = call.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(boost::json::serialize(*r), R"({"interfaces":[]})");
  held.Release();
  EXPECT_EQ(p.peer->Read(), R"({"id":7,"result":"done","jsonrpc":"2.0"})");
}

TEST(JsonRpcConn, RequestsAreServedAsBatchWorkBelowTheReader) {
  const Scheduling base = thisThread();
  ASSERT_EQ(base.policy, SCHED_OTHER);
  std::promise<Scheduling> handler, reader;
  Conn::Options batch;
  batch.handler_nice = 10;
  auto p = makePair(
      [&](const Request&) {
        handler.set_value(thisThread());
        return Reply::Result("null");
      },
      batch);
  // A started call's end runs where its answer is read.
  common::Error err;
  ASSERT_EQ(p.conn->Start(*bg(), "injectFrame", 2, [](std::string& out) { out += "\"\""; },
                          common::Clock::now() + 10s, true,
                          [&](common::Result<boost::json::value>) { reader.set_value(thisThread()); }, &err),
            Conn::StartEnd::Written);
  EXPECT_NE(p.peer->Read(), "");
  p.peer->Write(R"({"id":1,"method":"sendFrame","params":"AAAA"})");
  p.peer->Write(R"({"id":0,"result":null})");
  const Scheduling h = handler.get_future().get(), r = reader.get_future().get();
  EXPECT_EQ(h.policy, SCHED_BATCH);
  EXPECT_EQ(h.nice, std::min(19, base.nice + 10));
  EXPECT_EQ(r.policy, base.policy);
  EXPECT_EQ(r.nice, base.nice);
  EXPECT_EQ(p.peer->Read(), R"({"id":1,"result":null,"jsonrpc":"2.0"})");
}

TEST(JsonRpcConn, UnhandledRequestsAreBoundedAndHandledInOrder) {
  const struct {
    const char* name;
    size_t requests;
    size_t params;  // bytes of each request's params text
    bool writer_held;  // the peer's writes stay blocked while the reader stops
  } cases[] = {
      // More requests than may wait unhandled.
      {"count", Conn::kMaxUnhandledRequests + 44, 0, false},
      // Far fewer than the count allows, but 12 MiB of them.
      {"bytes", 12, kMaxMessageBytes - 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldHandler held;
    auto p = makePair(held.handler());
    const auto release = held.ReleaseAtExit();
    auto call = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "getWirelessInfo", std::nullopt, 60s); });
    EXPECT_NE(p.peer->Read(), "");
    // The requests, then the answer to our call.
    std::string bytes;
    for (size_t i = 1; i <= c.requests; ++i)
      bytes += framed(c.params == 0 ? fmt::format(R"({{"id":{},"method":"m"}})", i)
                                    : fmt::format(R"({{"id":{},"method":"m","params":"{}"}})", i,
                                                  std::string(c.params, 'a')));
    bytes += framed(R"({"id":0,"result":"answer"})");
    auto writer = std::async(std::launch::async, [&] { p.peer->WriteRaw(bytes); });
    ASSERT_TRUE(held.WaitEntered(1));
    // The reader stopped reading before the answer: the call still waits.
    EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
    if (c.writer_held) {
      EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
    }
    held.Release();
    for (size_t i = 1; i <= c.requests; ++i)
      ASSERT_EQ(p.peer->Read(), fmt::format(R"({{"id":{},"result":"done","jsonrpc":"2.0"}})", i));
    writer.get();
    auto r = call.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->as_string(), "answer");
    std::vector<uint64_t> order(c.requests);
    for (size_t i = 0; i < c.requests; ++i) order[i] = i + 1;
    EXPECT_EQ(held.Seen(), order);
  }
}

// A connection whose socket has room for a few KiB only.
struct SmallPair {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Peer> peer;
  std::shared_ptr<std::atomic<int>> rests = std::make_shared<std::atomic<int>>(0);
};

SmallPair makeSmallPair() {
  SmallPair sp;
  Conn::Options o;
  o.send_buffer = 4096;
  o.rest_left = [rests = sp.rests] { ++*rests; };
  auto p = makePair(nullptr, o);
  sp.conn = std::move(p.conn);
  sp.peer = std::move(p.peer);
  return sp;
}

// A started call whose end is recorded.
struct Started {
  Conn::StartEnd end{};
  common::Error err;
  std::shared_ptr<std::promise<common::Result<boost::json::value>>> done =
      std::make_shared<std::promise<common::Result<boost::json::value>>>();
};

Started start(Conn& conn, const std::string& params_text, bool may_wait) {
  Started s;
  const std::string quoted = "\"" + params_text + "\"";
  s.end = conn.Start(
      *bg(), "injectFrame", quoted.size(), [&](std::string& out) { out += quoted; }, common::Clock::now() + 60s,
      may_wait, [d = s.done](common::Result<boost::json::value> r) { d->set_value(std::move(r)); }, &s.err);
  return s;
}

TEST(JsonRpcConn, AWriteWithoutWaitingThatSendsPartOfItsMessageKeepsTheTurnAndReturns) {
  auto p = makeSmallPair();
  const std::string big(300 * 1024, 'B');
  // The peer reads nothing until the write has returned: a write that
  // waited for room would wait here for ever (or until its minute is up).
  auto first = std::async(std::launch::async, [&] { return start(*p.conn, big, /*may_wait=*/false); });
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  Started s1 = first.get();
  EXPECT_EQ(s1.end, Conn::StartEnd::Written) << s1.err.Message();
  EXPECT_EQ(*p.rests, 1);
  // The rest holds the turn: a second write without waiting finds it busy
  // and takes no id.
  Started s2 = start(*p.conn, "small", false);
  EXPECT_EQ(s2.end, Conn::StartEnd::Busy);
  // Handed on to a writer that waits: it sends the rest first, then its own
  // request with the next id.
  auto handed = std::async(std::launch::async, [&] { return start(*p.conn, "small", /*may_wait=*/true); });
  EXPECT_EQ(p.peer->Read(), R"({"id":0,"jsonrpc":"2.0","method":"injectFrame","params":")" + big + "\"}");
  EXPECT_EQ(p.peer->Read(), R"({"id":1,"jsonrpc":"2.0","method":"injectFrame","params":"small"})");
  Started s3 = handed.get();
  EXPECT_EQ(s3.end, Conn::StartEnd::Written);
  p.peer->Write(R"({"id":1,"result":"one"})");
  p.peer->Write(R"({"id":0,"result":"zero"})");
  auto r1 = s1.done->get_future().get();
  auto r3 = s3.done->get_future().get();
  ASSERT_TRUE(r1.ok() && r3.ok());
  EXPECT_EQ(r1->as_string(), "zero");
  EXPECT_EQ(r3->as_string(), "one");
  EXPECT_FALSE(p.conn->Ended());
}

TEST(JsonRpcConn, TheRestOfAMessageIsSentByFinishWriteAndAnUnfinishedCallLeavesTheConnectionUp) {
  auto p = makeSmallPair();
  const std::string big(300 * 1024, 'C');
  // A call whose time runs out part-way: it fails, its rest stays, and the
  // connection lives on.
  auto timed = p.conn->Call(bg(), "getWirelessInfo", "\"" + big + "\"", 300ms);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(common::ErrorKind::DeadlineExceeded));
  EXPECT_EQ(*p.rests, 1);
  EXPECT_FALSE(p.conn->Ended());
  // Sending the rest with a limit that passes while the peer still reads
  // nothing leaves it again, and says so again.
  p.conn->FinishWrite(*bg(), common::Clock::now() + 200ms);
  EXPECT_EQ(*p.rests, 2);
  // Without a limit it is sent once the peer reads.
  auto finish = std::async(std::launch::async, [&] { p.conn->FinishWrite(*bg(), std::nullopt); });
  EXPECT_EQ(p.peer->Read(), R"({"id":0,"jsonrpc":"2.0","method":"getWirelessInfo","params":")" + big + "\"}");
  finish.get();
  // With nothing left, FinishWrite has nothing to do; the next call follows
  // with the next id, and the late answer to the first is dropped.
  p.conn->FinishWrite(*bg(), std::nullopt);
  p.peer->Write(R"({"id":0,"result":"late"})");
  auto next = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "ping", std::nullopt, 30s); });
  EXPECT_EQ(p.peer->Read(), R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
  p.peer->Write(R"({"id":1,"result":"pong"})");
  auto r = next.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->as_string(), "pong");
}

TEST(JsonRpcConn, ACallThatGivesUpBeforeItsTurnTakesNoId) {
  auto p = makeSmallPair();
  const std::string big(300 * 1024, 'D');
  // A rest holds the turn and a waiting writer is stuck behind the peer,
  // which reads nothing: a call that gives up waiting for its turn writes
  // nothing and takes no id.
  Started s1 = start(*p.conn, big, false);
  ASSERT_EQ(s1.end, Conn::StartEnd::Written);
  auto finish = std::async(std::launch::async, [&] { p.conn->FinishWrite(*bg(), std::nullopt); });
  auto gaveUp = p.conn->Call(bg(), "getWirelessInfo", std::nullopt, 300ms);
  EXPECT_TRUE(gaveUp.error().Is(common::ErrorKind::DeadlineExceeded));
  auto next = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "ping", std::nullopt, 30s); });
  EXPECT_EQ(p.peer->Read(), R"({"id":0,"jsonrpc":"2.0","method":"injectFrame","params":")" + big + "\"}");
  finish.get();
  EXPECT_EQ(p.peer->Read(), R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
  p.peer->Write(R"({"id":1,"result":"pong"})");
  EXPECT_TRUE(next.get().ok());
}

TEST(JsonRpcConn, ACallWhoseWaitForRoomEndsBeforeAnyOfItWentGivesItsIdBack) {
  auto p = makeSmallPair();
  // The peer reads nothing: the first calls go whole into the socket's
  // buffer, the later ones find no room for any of their request, and their
  // time runs out waiting for it. They leave no gap in the ids.
  for (int i = 0; i < 40; ++i) {
    auto r = p.conn->Call(bg(), "getWirelessInfo", "\"" + std::to_string(i) + "\"", 20ms);
    ASSERT_TRUE(r.error().Is(common::ErrorKind::DeadlineExceeded)) << r.error().Message();
  }
  auto last = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "last", std::nullopt, 30s); });
  uint64_t want = 0;
  for (;;) {
    const std::string text = p.peer->Read();
    ASSERT_NE(text, "") << "no request with id " << want;
    const auto msg = boost::json::parse(text).as_object();
    ASSERT_EQ(msg.at("id").to_number<uint64_t>(), want) << text;
    ++want;
    if (msg.at("method") == "last") break;
  }
  // Some of the forty never went: otherwise this test shows nothing.
  EXPECT_LT(want, 41u);
  p.peer->Write(fmt::format(R"({{"id":{},"result":"ok"}})", want - 1));
  EXPECT_TRUE(last.get().ok());
}

TEST(JsonRpcConn, WritersThatWaitForTheTurnNeverMixTheirMessages) {
  // Small buffers on both ends, so that every message takes several sends
  // and the turn passes between writers all the time.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Conn::Options o;
  o.send_buffer = 4096;
  auto conn = Conn::Open(fds[0], [](const Request&) { return Reply::Result("1"); }, o);
  const int peer = fds[1];
  const int rcvbuf = 4096;
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  constexpr int kWriters = 4;
  constexpr int kMessages = 2000;
  std::atomic<int> checked{0};
  std::atomic<bool> failed{false};
  std::string broken;  // the first message that was not one writer's whole request; the reader's until it is joined
  std::thread reader([&] {
    const auto readAll = [&](char* at, size_t n) {
      while (n > 0) {
        const ssize_t got = ::recv(peer, at, n, 0);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
      }
      return true;
    };
    while (checked < kMessages) {
      UvarintDecoder d;
      UvarintDecoder::State st = UvarintDecoder::State::NeedMore;
      char b = 0;
      while (st == UvarintDecoder::State::NeedMore && readAll(&b, 1)) st = d.Feed(static_cast<uint8_t>(b));
      if (st != UvarintDecoder::State::Done || d.Value() > kMaxMessageBytes) {
        broken = "a bad length prefix";
        failed = true;
        return;
      }
      std::string text(d.Value(), '\0');
      if (!readAll(text.data(), text.size())) return;
      boost::system::error_code ec;
      auto v = boost::json::parse(text, ec);
      const boost::json::string* params = nullptr;
      if (!ec && v.is_object() && v.as_object().contains("params")) params = v.as_object().at("params").if_string();
      if (!params || params->empty() || params->find_first_not_of((*params)[0]) != boost::json::string::npos) {
        broken = text.substr(0, 120);
        failed = true;
        return;
      }
      ++checked;
      const std::string answer = framed("{\"id\":" + boost::json::serialize(v.as_object().at("id")) + ",\"result\":1}");
      if (::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const std::string params = "\"" + std::string(20000 + i * 100, static_cast<char>('a' + i)) + "\"";
      while (checked < kMessages && !failed && !conn->Ended()) {
        if (!conn->Call(bg(), "m", params, 30s)) return;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (checked < kMessages && !failed && !conn->Ended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // The calls still waiting end with the connection.
  conn->Close();
  for (auto& w : writers) w.join();
  ::shutdown(peer, SHUT_RDWR);
  reader.join();
  ::close(peer);
  EXPECT_EQ(broken, "");
  EXPECT_GE(checked.load(), kMessages);
}

TEST(JsonRpcConn, RequestsReadBeforeTheEndAreStillHandled) {
  auto p = makePair([](const Request& r) { return Reply::Result(std::to_string(r.id->num)); });
  auto call = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "getWirelessInfo", std::nullopt, 30s); });
  EXPECT_NE(p.peer->Read(), "");
  // Requests and then a message that cannot be read, in one piece: the
  // requests are answered, the waiting call fails, the connection ends.
  p.peer->WriteRaw(framed(R"({"id":1,"method":"m"})") + framed(R"({"id":2,"method":"m"})") + framed("[1]"));
  EXPECT_EQ(p.peer->Read(), R"({"id":1,"result":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(p.peer->Read(), R"({"id":2,"result":2,"jsonrpc":"2.0"})");
  EXPECT_TRUE(call.get().error().Is(common::ErrorKind::Closed));
  EXPECT_TRUE(p.peer->SeesEnd());
  auto ctx = common::Context::WithTimeout(bg(), 10s);
  ASSERT_TRUE(p.conn->Wait(*ctx));
  EXPECT_NE(p.conn->EndReason().Message().find("not a JSON object"), std::string::npos);
}

TEST(JsonRpcConn, ServedRequestsAnswerInTheirExactForm) {
  auto p = makePair([](const Request& r) {
    if (r.method == "ping") return Reply::Result("\"pong\"");
    if (r.method == "echo") return Reply::Result(r.params ? boost::json::serialize(*r.params) : "\"none\"");
    return Reply::Error("unknown method \"" + r.method + "\"");
  });
  p.peer->Write(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(p.peer->Read(), R"({"id":5,"result":"pong","jsonrpc":"2.0"})");
  p.peer->Write(R"({"jsonrpc":"2.0","id":"x<1>","method":"ping","params":[]})");
  EXPECT_EQ(p.peer->Read(), R"({"id":"x\u003c1\u003e","result":"pong","jsonrpc":"2.0"})");
  p.peer->Write(R"({"id":18446744073709551615,"method":"a&b"})");
  EXPECT_EQ(p.peer->Read(), R"({"id":18446744073709551615,"error":{"code":0,"message":"unknown method \"a\u0026b\""},"jsonrpc":"2.0"})");
  // A notification gets no answer: the next frame is the echo's.
  p.peer->Write(R"({"jsonrpc":"2.0","method":"ping"})");
  p.peer->Write(R"({"id":6,"method":"echo","params":{"count":4}})");
  EXPECT_EQ(p.peer->Read(), R"({"id":6,"result":{"count":4},"jsonrpc":"2.0"})");
  // A response nobody waits for, also with a null id, is dropped.
  p.peer->Write(R"({"id":99,"result":1})");
  p.peer->Write(R"({"id":null,"error":{"code":-32700,"message":"parse error"}})");
  p.peer->Write(R"({"id":7,"method":"echo"})");
  EXPECT_EQ(p.peer->Read(), R"({"id":7,"result":"none","jsonrpc":"2.0"})");
  EXPECT_FALSE(p.conn->Ended());
}

TEST(JsonRpcConn, MessagesThatCannotBeReadEndTheConnection) {
  const auto frame = framed;
  std::string over_limit;
  AppendUvarint(over_limit, kMaxMessageBytes + 1);
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;  // a part of the end reason
  } cases[] = {
      {"prefix over 1 MiB", over_limit, "message length 1048577 exceeds the limit of 1048576 bytes"},
      {"huge prefix", std::string(9, '\xff') + "\x01", "exceeds the limit"},
      {"prefix not LEB128", std::string(10, '\xff'), "not an unsigned LEB128 number"},
      {"bad JSON", frame("{\"id\":1,"), "invalid message"},
      {"trailing bytes after the value", frame("{\"id\":1,\"method\":\"ping\"} x"), "invalid message"},
      {"not an object", frame("[1,2]"), "not a JSON object"},
      {"neither kind", frame(R"({"id":1})"), "neither a request nor a response"},
      {"fractional id", frame(R"({"id":1.5,"method":"ping"})"), "invalid message id"},
      {"negative id", frame(R"({"id":-1,"result":1})"), "invalid message id"},
      {"object id", frame(R"({"id":{},"method":"ping"})"), "invalid message id"},
      {"method not a text", frame(R"({"id":1,"method":3})"), "method is not a text"},
      {"empty message", frame(""), "invalid message"},
  };
  for (const auto& c : cases) {
    auto p = makePair();
    p.peer->WriteRaw(c.bytes);
    EXPECT_TRUE(p.peer->SeesEnd()) << c.name;
    auto ctx = common::Context::WithTimeout(bg(), 10s);
    ASSERT_TRUE(p.conn->Wait(*ctx)) << c.name;
    EXPECT_NE(p.conn->EndReason().Message().find(c.reason), std::string::npos)
        << c.name << ": " << p.conn->EndReason().Message();
  }
}

TEST(JsonRpcConn, AMessageOfExactlyTheLimitIsRead) {
  auto p = makePair([](const Request& r) { return Reply::Result(std::to_string(r.params->as_string().size())); });
  const std::string head = R"({"id":1,"method":"size","params":")";
  const std::string tail = "\"}";
  const std::string json = head + std::string(kMaxMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(json.size(), kMaxMessageBytes);
  p.peer->Write(json);
  EXPECT_EQ(p.peer->Read(), fmt::format(R"({{"id":1,"result":{},"jsonrpc":"2.0"}})", kMaxMessageBytes - head.size() - tail.size()));
}

TEST(JsonRpcConn, OurCloseEndsEverythingWithoutAReason) {
  auto p = makePair();
  auto call = std::async(std::launch::async, [&] { return p.conn->Call(bg(), "getWirelessInfo", std::nullopt, std::nullopt); });
  EXPECT_NE(p.peer->Read(), "");
  p.conn->Close();
  EXPECT_TRUE(call.get().error().Is(common::ErrorKind::Closed));
  auto ctx = common::Context::WithTimeout(bg(), 10s);
  EXPECT_TRUE(p.conn->Wait(*ctx));
  EXPECT_FALSE(p.conn->EndReason());
  EXPECT_TRUE(p.peer->SeesEnd());
}

}  // namespace
}  // namespace zephrin::rpc
