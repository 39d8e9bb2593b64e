// Fuzz target: the bytes of one client connection to the HTTP server, as
// both services run it: request lines, headers, Content-Length and chunked
// framing up to the body limit, pipelined requests, the early answers (400,
// 413, 417, 431), the router's matching of escaped paths, the shared
// middleware, and a WebSocket upgrade whose frames are read until the
// client's end. The server is the real one on a loopback port; each input
// is sent on a fresh connection, the client's side is then closed for
// writing, and everything the server answers is read until it closes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/http/middleware.hpp"
#include "common/http/request.hpp"
#include "common/http/response_writer.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/http/websocket.hpp"
#include "common/testing/fuzz_testing.hpp"

namespace {

namespace http = common::http;

// What a route shows of the request it got, so that every part is read.
void echo(http::ResponseWriter& w, http::Request& r) {
  std::string out = r.method + " " + r.raw_path + " " + r.proto + " " + r.host + "\n";
  if (auto q = http::QueryUnescape(r.query)) out += *q + "\n";
  for (const auto& [name, value] : r.params) {
    auto p = http::PathUnescape(value);
    out += name + "=" + (p ? *p : p.error().Message()) + "\n";
  }
  for (const auto& f : r.headers) out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  w.Header().set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.Write(out);
  (void)w.Write(r.body);
}

// A WebSocket that echoes each message until the client goes.
void websocket(http::ResponseWriter& w, http::Request& r) {
  auto ws = http::AcceptWebSocket(w, r);
  if (!ws) return;
  boost::beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    (*ws)->ws.read(buf, ec);
    if (ec) return;
    (*ws)->ws.text((*ws)->ws.got_text());
    (*ws)->ws.write(buf.data(), ec);
    if (ec) return;
    buf.consume(buf.size());
  }
}

http::Handler routes() {
  http::Router r;
  r.Use(http::RequestID());
  r.Use(http::Recoverer([](const http::Request&, std::string_view) {}));
  r.Get("/a/{x}/b", echo);
  r.Post("/a/{x}/b", echo);
  r.HandleAll("/files/*", echo);
  r.Get("/ws", websocket);
  r.Route("/api/v0", [](http::Router& api) {
    api.Put("/containers/{id}/start", echo);
    api.Mount("/m", echo);
  });
  r.HandleAll("/", [](http::ResponseWriter& w, http::Request& req) {
    // An answer of unknown length: chunked on HTTP/1.1, to the close on 1.0.
    w.WriteHeader(200);
    (void)w.Write(req.body);
    (void)w.Flush();
    (void)w.Write("end");
  });
  return r.AsHandler();
}

struct Loopback {
  http::Server server{routes()};
  int port = 0;

  Loopback() {
    server.SetErrorLog([](std::string_view) {});
    if (server.Listen("127.0.0.1:0")) std::abort();
    port = server.Port();
    std::thread([this] { (void)server.Serve(); }).detach();
  }
};

// Kept for the whole run: the serving thread refers to it.
Loopback& loopback() {
  static Loopback* l = new Loopback;
  return *l;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) std::abort();
  return fd;
}

// Writes `in` and reads at the same time (the server may answer before it
// has read everything), then reads to the server's close.
void exchange(int fd, std::string_view in) {
  bool writing = true;
  if (in.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  char buf[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the server closed early; its answer is still read
      } else if (n > 0) {
        in.remove_prefix(static_cast<size_t>(n));
      }
      if (writing && in.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = dial(loopback().port);
  exchange(fd, common::testing::FuzzText(data, size));
  // A reset instead of a close handshake: a run of millions of connections
  // must not fill the port range with connections in TIME_WAIT.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return 0;
}
