#include "common/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <regex>
#include <thread>

#include "common/http/middleware.hpp"
#include "common/http/router.hpp"
#include "common/http/websocket.hpp"
#include "common/testing/http_client_testing.hpp"
#include "common/testing/read_testing.hpp"

namespace common::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Failures of these tests must not hang the suite: every wait has a
// generous bound, and none asserts on how long something took.
constexpr auto kPatience = std::chrono::seconds(30);

// A server on 127.0.0.1 with a free port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler h, std::string address = "127.0.0.1:0") : srv_(std::move(h)) {
    srv_.SetErrorLog([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      errors_.emplace_back(l);
    });
    Error e = srv_.Listen(address);
    EXPECT_FALSE(e) << e.Message();
    serve_ = std::async(std::launch::async, [this] { return srv_.Serve(); });
  }
  ~TestServer() {
    (void)srv_.Shutdown(std::chrono::milliseconds(0));
    if (serve_.valid()) serve_.wait();
  }
  Server& srv() { return srv_; }
  int port() const { return srv_.Port(); }
  Error WaitServe() { return serve_.get(); }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
  }

 private:
  Server srv_;
  std::future<Error> serve_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

int Connect(int port) { return common::testing::ConnectLoopback(port, true); }

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes (or the patience runs out).
std::string ReadToEnd(int fd) {
  std::string out;
  common::testing::ReadToEnd(fd, out, kPatience);
  return out;
}

std::string RoundTrip(int port, const std::string& request) {
  int fd = Connect(port);
  EXPECT_GE(fd, 0);
  SendAll(fd, request);
  std::string out = ReadToEnd(fd);
  ::close(fd);
  return out;
}

std::string MaskDate(std::string s) {
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// A keep-alive client built on Beast's parser.
struct Client {
  net::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  explicit Client(int port) { sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port))); }
  bhttp::response<bhttp::string_body> Do(bhttp::verb method, std::string target, std::string body = "") {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "localhost");
    req.body() = std::move(body);
    req.prepare_payload();
    bhttp::write(sock, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    return res;
  }
};

// A latch a handler waits on.
struct Gate {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
};

TEST(Server, PlainTextAnswerByteForByte) {
  Router r;
  r.Get("/bad", [](ResponseWriter& w, Request&) { PlainText(w, 400, "Invalid format for parameter id: x"); });
  TestServer ts(r.AsHandler());
  std::string got = MaskDate(RoundTrip(ts.port(), "GET /bad HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(got,
            "HTTP/1.1 400 Bad Request\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: *\r\n"
            "Content-Length: 35\r\n"
            "Connection: close\r\n"
            "\r\n"
            "Invalid format for parameter id: x\n");
  // The router's own 404.
  got = MaskDate(RoundTrip(ts.port(), "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(got,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: *\r\n"
            "Content-Length: 19\r\n"
            "Connection: close\r\n"
            "\r\n"
            "404 page not found\n");
}

TEST(Server, HandlerWritingNothingGives200Empty) {
  TestServer ts([](ResponseWriter&, Request&) {});
  std::string got = MaskDate(RoundTrip(ts.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(Server, KeepAliveStreamingAndHead) {
  Router r;
  r.Get("/stream", [](ResponseWriter& w, Request&) {
    (void)w.Write("part1,");
    (void)w.Flush();
    (void)w.Write("part2");
  });
  r.Get("/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(ResponseWriter::kBufferSize * 3, 'b')); });
  r.Post("/echo", [](ResponseWriter& w, Request& req) {
    w.Header().set("X-Method", req.method);
    (void)w.Write(req.body);
  });
  r.HandleAll("/head", [](ResponseWriter& w, Request&) { (void)w.Write("twelve bytes"); });
  r.Get("/params/{id}", [](ResponseWriter& w, Request& req) { (void)w.Write(req.Param("id") + "|" + req.query + "|" + req.remote_addr.substr(0, 10)); });
  TestServer ts(r.AsHandler());
  Client c(ts.port());

  auto s = c.Do(bhttp::verb::get, "/stream");
  EXPECT_EQ(s.result_int(), 200);
  EXPECT_TRUE(s.chunked());
  EXPECT_EQ(s.body(), "part1,part2");
  auto big = c.Do(bhttp::verb::get, "/big");
  EXPECT_EQ(big.body().size(), ResponseWriter::kBufferSize * 3);
  auto e = c.Do(bhttp::verb::post, "/echo", "hello body");
  EXPECT_EQ(e.body(), "hello body");
  EXPECT_EQ(e[bhttp::field::content_length], "10");
  EXPECT_EQ(e["X-Method"], "POST");
  auto p = c.Do(bhttp::verb::get, "/params/a%2Fb?x=1");
  EXPECT_EQ(p.body(), "a%2Fb|x=1|127.0.0.1:");

  // HEAD: the length of the body a GET would get, and no body.
  bhttp::request<bhttp::empty_body> head{bhttp::verb::head, "/head", 11};
  head.set(bhttp::field::host, "x");
  bhttp::write(c.sock, head);
  bhttp::response_parser<bhttp::empty_body> hp;
  hp.skip(true);
  bhttp::read(c.sock, c.buf, hp);
  EXPECT_EQ(hp.get()[bhttp::field::content_length], "12");
  // The connection is still good afterwards.
  EXPECT_EQ(c.Do(bhttp::verb::get, "/stream").body(), "part1,part2");
}

TEST(Server, PipelinedRequests) {
  TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(r.raw_path); });
  std::string got = RoundTrip(ts.port(),
                              "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t one = got.find("\r\n\r\n/one");
  size_t two = got.find("\r\n\r\n/two");
  EXPECT_NE(one, std::string::npos) << got;
  EXPECT_NE(two, std::string::npos) << got;
  EXPECT_LT(one, two);
}

TEST(Server, MalformedAndOversizedRequests) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("reached"); });
  struct Case {
    std::string name, request, status_line;
  };
  const std::vector<Case> cases = {
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"relative target", "GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"body too large",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(Server::kMaxBodyBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"chunk size overflows",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunk size no number", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(Server::kMaxHeaderBytes, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"absolute target", "GET http://host/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = RoundTrip(ts.port(), c.request);
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got.substr(0, 200);
  }
}

TEST(Server, ChunkedBodyBeyondTheLimitIs413) {
  TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); });
  int fd = Connect(ts.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(64 << 10, 'z');
  std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  std::string got;
  for (size_t i = 0; i <= Server::kMaxBodyBytes / chunk.size(); ++i) {
    ssize_t n = ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server already answered and closed
  }
  got = ReadToEnd(fd);
  ::close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got.substr(0, 100);
}

// A line of a chunked body's framing that never ends (a chunk's
// extensions, a trailer) is bounded like the header: the server answers
// 413 instead of keeping all of it.
TEST(Server, ChunkFramingLinesThatNeverEndAre413) {
  TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); });
  for (const std::string start : {"1;", "1\r\nx\r\n0\r\nX-Trailer: "}) {
    SCOPED_TRACE(start);
    int fd = Connect(ts.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + start);
    const std::string more(64 << 10, 'a');
    for (size_t sent = 0; sent < 2 * Server::kMaxHeaderBytes; sent += more.size()) {
      if (::send(fd, more.data(), more.size(), MSG_NOSIGNAL) <= 0) break;  // answered and closed
    }
    const std::string got = ReadToEnd(fd);
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got.substr(0, 100);
  }
}

TEST(Server, ConnectionsPastTheCapWaitInTheListenQueue) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ts.srv().SetMaxConnections(1);
  int first = Connect(ts.port());
  ASSERT_GE(first, 0);
  SendAll(first, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[512];
  ASSERT_GT(::recv(first, buf, sizeof buf, 0), 0) << "the first connection is served and kept open";

  int second = Connect(ts.port());
  ASSERT_GE(second, 0) << "the kernel takes the connection into the listen queue";
  SendAll(second, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  struct pollfd p = {second, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "not served while the first is open";

  ::close(first);
  std::string got = ReadToEnd(second);
  ::close(second);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
}

TEST(Server, ExpectContinue) {
  TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(r.body); });
  int fd = Connect(ts.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "data");
  std::string got = ReadToEnd(fd);
  ::close(fd);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.substr(got.size() - 4), "data");
}

TEST(Server, ShutdownClosesIdleKeepAliveConnections) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Client c(ts.port());
  EXPECT_EQ(c.Do(bhttp::verb::get, "/").body(), "ok");
  // The client keeps its connection open and idle.
  Error e = ts.srv().Shutdown(kPatience);
  EXPECT_FALSE(e) << e.Message();
  Error served = ts.WaitServe();
  EXPECT_TRUE(IsServerClosed(served)) << served.Message();
  // The idle connection was closed by the server.
  EXPECT_EQ(ReadToEnd(c.sock.native_handle()), "");
  // No more connections are accepted, and the server cannot listen again.
  EXPECT_LT(Connect(ts.port()), 0);
  EXPECT_TRUE(IsServerClosed(ts.srv().Listen("127.0.0.1:0")));
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  Gate gate;
  std::atomic<bool> handler_done{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    gate.entered.set_value();
    gate.released.wait();
    (void)w.Write("finished");
    handler_done = true;
  });
  auto answer = std::async(std::launch::async, [&] {
    return RoundTrip(ts.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  gate.entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return ts.srv().Shutdown(kPatience); });
  // Once the listener is gone the shutdown has begun; the request is still held.
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    int fd = Connect(ts.port());
    if (fd < 0) break;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(handler_done);
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.release.set_value();
  Error e = shutdown.get();
  EXPECT_FALSE(e) << e.Message();
  EXPECT_TRUE(handler_done);
  std::string got = answer.get();
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 8), "finished");
}

TEST(Server, ShutdownPastItsLimitForcesAndCancels) {
  std::promise<void> entered;
  std::promise<bool> ctx_cancelled;
  TestServer ts([&](ResponseWriter&, Request& r) {
    entered.set_value();
    // Stuck until the request's context ends.
    bool slept = r.ctx->Sleep(std::chrono::hours(1));
    ctx_cancelled.set_value(!slept);
  });
  int fd = Connect(ts.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  Error e = ts.srv().Shutdown(std::chrono::milliseconds(50));
  EXPECT_TRUE(e.Is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(e.Message(), "context deadline exceeded");
  auto f = ctx_cancelled.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ::close(fd);
}

// A handler that does not watch its context outlasts the limit: after
// Abandon the server's owner goes on at once (the destructor does not wait),
// while the handler runs on with what it holds and ends on its own later.
TEST(Server, AnAbandonedHandlerHoldsUpNeitherShutdownNorTheDestructor) {
  struct Shared {
    std::promise<void> entered;
    std::promise<void> release;
    std::promise<void> returned;
  };
  auto shared = std::make_shared<Shared>();
  auto srv = std::make_unique<Server>([shared](ResponseWriter&, Request&) {
    shared->entered.set_value();
    shared->release.get_future().wait();  // deaf to its context
    shared->returned.set_value();
  });
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  auto serve = std::async(std::launch::async, [&] { return srv->Serve(); });
  int fd = Connect(srv->Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  shared->entered.get_future().wait();

  Error e = srv->Shutdown(std::chrono::milliseconds(200));
  EXPECT_TRUE(e.Is(ErrorKind::DeadlineExceeded)) << e.Message();
  srv->Abandon();
  ASSERT_EQ(serve.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(IsServerClosed(serve.get()));
  // The destructor returns while the handler is still blocked (on a thread
  // of its own, so that a destructor that waits fails the test, not hangs it).
  auto destroyed = std::make_shared<std::promise<void>>();
  auto destroyedF = destroyed->get_future();
  std::thread([s = std::move(srv), destroyed]() mutable {
    s.reset();
    destroyed->set_value();
  }).detach();
  ASSERT_EQ(destroyedF.wait_for(kPatience), std::future_status::ready) << "the destructor waited for the handler";
  // The client was closed out; the handler is still in.
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  auto returned = shared->returned.get_future();
  EXPECT_EQ(returned.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  shared->release.set_value();
  EXPECT_EQ(returned.wait_for(kPatience), std::future_status::ready);
  ::close(fd);
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  TestServer ts([&](ResponseWriter&, Request& r) {
    entered.set_value();
    cancelled.set_value(!r.ctx->Sleep(std::chrono::hours(1)));
  });
  int fd = Connect(ts.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  ::close(fd);
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Server, UncaughtFaultEndsOnlyThatRequest) {
  Router r;
  r.Get("/fault", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("kaboom"); });
  r.Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  TestServer ts(r.AsHandler());
  EXPECT_EQ(RoundTrip(ts.port(), "GET /fault HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  Client c(ts.port());
  EXPECT_EQ(c.Do(bhttp::verb::get, "/ok").body(), "ok");
  auto errors = ts.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("kaboom"), std::string::npos);
}

TEST(Server, RecoveryAnswers500OverTheWire) {
  Router r;
  r.Use(Recoverer([](const Request&, std::string_view) {}));
  r.Get("/fault", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("kaboom"); });
  TestServer ts(r.AsHandler());
  std::string got = MaskDate(RoundTrip(ts.port(), "GET /fault HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(got, "HTTP/1.1 500 Internal Server Error\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(Server, HijackForWebSocket) {
  std::promise<std::string> handler_end;
  Router r;
  r.Get("/ws", [&](ResponseWriter& w, Request& req) {
    auto ws = AcceptWebSocket(w, req);
    if (!ws) {
      handler_end.set_value("accept failed: " + ws.error().Message());
      return;
    }
    auto& conn = **ws;
    boost::system::error_code ec;
    while (true) {
      beast::flat_buffer b;
      conn.ws.read(b, ec);
      if (ec) break;
      conn.ws.text(true);
      conn.ws.write(net::buffer("echo:" + beast::buffers_to_string(b.data())), ec);
      if (ec) break;
    }
    handler_end.set_value(ec.message());
  });
  r.Get("/plain", [](ResponseWriter& w, Request&) { (void)w.Write("plain"); });
  TestServer ts(r.AsHandler());

  net::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(ts.port())));
  ws.handshake("localhost", "/ws");
  ws.write(net::buffer(std::string("hi")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "echo:hi");

  // Shutting the server down ends the hijacked connection's context, which
  // wakes the handler blocked in its read.
  Error e = ts.srv().Shutdown(kPatience);
  EXPECT_FALSE(e) << e.Message();
  auto f = handler_end.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(f.get(), "");
}

// A client's masked text frame, built by hand.
std::string MaskedTextFrame(std::string_view payload) {
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f{'\x81', static_cast<char>(0x80 | payload.size()), mask[0], mask[1], mask[2], mask[3]};
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

TEST(Server, UpgradeRequestWithABodyIsAcceptedAtOnceAndTheBodyIgnored) {
  Router r;
  r.Get("/ws", [](ResponseWriter& w, Request& req) {
    auto ws = AcceptWebSocket(w, req);
    if (!ws) return;
    auto& conn = **ws;
    boost::system::error_code ec;
    beast::flat_buffer b;
    conn.ws.read(b, ec);
    if (ec) return;
    conn.ws.text(true);
    conn.ws.write(net::buffer("echo:" + beast::buffers_to_string(b.data())), ec);
  });
  TestServer ts(r.AsHandler());

  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* name;
    std::string head, body;
    bool frameWithRequest;  // the first frame sent right behind the body
  };
  const Case cases[] = {
      {"length", "Content-Length: 10\r\n", "0123456789", false},
      {"length, frame behind", "Content-Length: 10\r\n", "0123456789", true},
      {"chunked, frame behind", "Transfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(ts.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, upgrade + c.head + "\r\n" + c.body + (c.frameWithRequest ? MaskedTextFrame("hi") : ""));
    std::string got;
    // Generous: the answer must come, not come fast.
    ASSERT_TRUE(common::testing::ReadUntil(fd, got, "\r\n\r\n", std::chrono::seconds(10))) << got;
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101") << got;
    if (!c.frameWithRequest) SendAll(fd, MaskedTextFrame("hi"));
    EXPECT_TRUE(common::testing::ReadUntil(fd, got, "echo:hi", std::chrono::seconds(10))) << got;
    ::close(fd);
  }
}

TEST(Server, NonUpgradeRequestToWebSocketRouteIsRefused) {
  std::promise<std::string> result;
  TestServer ts([&](ResponseWriter& w, Request& req) {
    auto ws = AcceptWebSocket(w, req);
    result.set_value(ws ? "accepted" : ws.error().Message());
  });
  std::string got = RoundTrip(ts.port(), "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << got;
  EXPECT_NE(result.get_future().get().find("websocket"), std::string::npos);
}

TEST(Server, ListenAddresses) {
  struct Case {
    std::string address;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", true}, {"localhost:0", true}, {":0", true},
      {"127.0.0.1", false},  {"127.0.0.1:x", false}, {"127.0.0.1:70000", false},
      {"256.1.1.1:0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server s([](ResponseWriter&, Request&) {});
    Error e = s.Listen(c.address);
    EXPECT_EQ(!e, c.ok) << e.Message();
    if (c.ok) {
      EXPECT_GT(s.Port(), 0);
    }
  }
  // An address in use.
  Server a([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  Server b([](ResponseWriter&, Request&) {});
  Error e = b.Listen(fmt::format("127.0.0.1:{}", a.Port()));
  EXPECT_TRUE(e);
  EXPECT_NE(e.Message().find("in use"), std::string::npos) << e.Message();
}

TEST(Server, IPv6Loopback) {
  Server probe([](ResponseWriter&, Request&) {});
  if (probe.Listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
  TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr.substr(0, 5)); }, "[::1]:0");
  EXPECT_EQ(ts.srv().Address().substr(0, 6), "[::1]:");
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("::1"), static_cast<unsigned short>(ts.port())));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/", 11};
  req.set(bhttp::field::host, "x");
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  EXPECT_EQ(res.body(), "[::1]");
}

TEST(Server, ShutdownBeforeServe) {
  Server s([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  EXPECT_FALSE(s.Shutdown(std::chrono::milliseconds(10)));
  EXPECT_TRUE(IsServerClosed(s.Serve()));
}

}  // namespace
}  // namespace common::http
