// The HTTP/1.1 server: one thread per connection, Beast's synchronous reads
// and writes, keep-alive, no read, write, header or idle time limits.
//
//   Server srv(router.AsHandler());
//   if (Error e = srv.Listen("[::1]:8090")) ...;
//   std::thread t([&] { Error e = srv.Serve(); ... });   // e.Is(ErrorKind::Closed) after Shutdown
//   ...
//   Error e = srv.Shutdown(std::chrono::seconds(4));     // "context deadline exceeded" when too slow
//   t.join();
//
// Request bodies are limited to kMaxBodyBytes (413 past it), request headers
// to kMaxHeaderBytes (431).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/http/handler.hpp"

namespace common::http {

class Server {
 public:
  // Bounds what decoding one body can cost as well (1 MiB).
  static constexpr uint64_t kMaxBodyBytes = 1ull << 20;
  static constexpr uint32_t kMaxHeaderBytes = 1u << 20;
  // Connections served at once (one thread each); past it new connections
  // wait in the listen queue until one ends.
  static constexpr size_t kMaxConnections = 1024;

  explicit Server(Handler handler);
  // Forces every connection closed and waits for the connection threads
  // (not for those that Abandon gave up on).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where faults of handlers (a throw that no recovery caught) and accept
  // failures are reported; default: standard error. Set before Serve().
  void SetErrorLog(std::function<void(std::string_view)> log);
  // Overrides kMaxConnections; takes effect from the next connection accepted.
  void SetMaxConnections(size_t n);

  // Binds and listens: "[::1]:8090", "127.0.0.1:0", ":8080" (every address),
  // "localhost:8009". Port 0 picks a free port. After Shutdown it fails with
  // kind Closed.
  Error Listen(std::string_view address);
  // The bound port, or 0 before Listen.
  int Port() const;
  // The bound address as "host:port" ("[::1]:43567").
  std::string Address() const;

  // Accepts until Shutdown (then an error of kind Closed, "http: Server
  // closed") or until the listener fails (that error). Blocks; call once.
  Error Serve();

  // Graceful stop: stops accepting, closes idle keep-alive connections,
  // cancels the request contexts of hijacked connections, and waits up to
  // `limit` for the requests in progress. When they do not finish in time it
  // gives "context deadline exceeded" and forces the remaining connections
  // closed (their request contexts are cancelled). Safe to call from any
  // thread, also before Listen or more than once.
  Error Shutdown(std::chrono::milliseconds limit);

  // Gives up on the connections whose handlers still run (after a Shutdown
  // that ran out of time, say): they are forced closed, their request
  // contexts cancelled, and the destructor no longer waits for their
  // threads. A handler that does not watch its context runs on, with the
  // server's state (the handler among it) kept alive until it returns; so
  // the handler must not reach anything that ends with the server's owner.
  void Abandon();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// True for the error Serve() and Listen() give after Shutdown.
bool IsServerClosed(const Error& e);

}  // namespace common::http
