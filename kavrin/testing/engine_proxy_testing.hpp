// A pass-through proxy in front of the real engine, for tests only: every
// connection is relayed to the engine's socket both ways (event streams and
// hijacked connections included), but requests of one kind are held while
// the test says so, requests of another can be refused (at once, or
// after a hold, with the answer the engine would have given earlier), and
// streams of a third kind can be the test's own (the engine's events, in
// the order and at the time the test chooses). The engine answers
// statistics and image loads far too fast to see what else goes on while
// the service waits for them, cannot be made to refuse a removal it would
// do, and reports its events as they happen.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/testing/kavrin_process_testing.hpp"

namespace kavrin::testing {

// One engine event of the container `id` at `nanos`, as the engine writes
// it on its event stream (for HoldingProxy::Stream).
inline std::string EngineEvent(const std::string& action, const std::string& id, int64_t nanos) {
  return R"({"status":")" + action + R"(","id":")" + id + R"(","from":"orrery-test/busybox:latest","Type":"container",)"
         R"("Action":")" + action + R"(","Actor":{"ID":")" + id + R"(","Attributes":{}},"scope":"local","time":)" +
         std::to_string(nanos / 1000000000) + R"(,"timeNano":)" + std::to_string(nanos) + "}\n";
}

class HoldingProxy {
 public:
  // Listens on `path`; holds the requests whose request line holds `held`
  // while Hold(true) is in force.
  HoldingProxy(const std::string& path, std::string upstream, std::string held)
      : path_(path), upstream_(std::move(upstream)), heldPart_(std::move(held)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 256) != 0) {
      throw std::runtime_error("proxy: cannot listen on " + path);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HoldingProxy() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_);
    ::unlink(path_.c_str());
  }
  std::string Host() const { return "unix://" + path_; }
  void Hold(bool on) {
    {
      std::lock_guard<std::mutex> g(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  // Answers the requests whose request line holds `part` with the engine
  // error `status` and `message` instead of passing them on; an empty
  // `part` ends that.
  void Refuse(std::string part, int status = 500, std::string message = "refused by the test") {
    std::lock_guard<std::mutex> g(mu_);
    refusePart_ = std::move(part);
    refuseStatus_ = status;
    refuseMessage_ = std::move(message);
  }
  // Holds the next request whose request line holds `part` (only that
  // one) until ReleaseNext, and then answers it with the engine error
  // `status` and `message` itself: an answer the engine would have given at
  // the time the request was made.
  void HoldNext(std::string part, int status, std::string message) {
    std::lock_guard<std::mutex> g(mu_);
    nextPart_ = std::move(part);
    nextStatus_ = status;
    nextMessage_ = std::move(message);
    nextReleased_ = false;
    nextHeld_ = 0;
  }
  void ReleaseNext() {
    {
      std::lock_guard<std::mutex> g(mu_);
      nextReleased_ = true;
    }
    cv_.notify_all();
  }
  // Whether the request HoldNext waits for is held now.
  bool NextHeld() {
    std::lock_guard<std::mutex> g(mu_);
    return nextHeld_ > 0;
  }
  // Holds the requests whose request line holds `part` as well, until
  // ReleaseAlso; they are passed on then.
  void HoldAlso(std::string part) {
    std::lock_guard<std::mutex> g(mu_);
    alsoPart_ = std::move(part);
    alsoHold_ = true;
  }
  void ReleaseAlso() {
    {
      std::lock_guard<std::mutex> g(mu_);
      alsoHold_ = false;
    }
    cv_.notify_all();
  }
  size_t AlsoHeld() {
    std::lock_guard<std::mutex> g(mu_);
    return alsoHeld_;
  }
  // Held requests waiting now.
  size_t Held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }
  // Answers the requests whose request line holds `part` itself, with a
  // chunked 200 whose chunks are what Stream writes, kept open until the
  // client leaves: a stream of the engine's (its events) that the test
  // writes instead of the engine.
  void ScriptStreams(std::string part) {
    std::lock_guard<std::mutex> g(mu_);
    scriptPart_ = std::move(part);
  }
  // Writes `data` as one chunk to every scripted stream open now; gives how
  // many streams it went to.
  size_t Stream(const std::string& data) {
    std::ostringstream chunk;
    chunk << std::hex << data.size() << "\r\n" << data << "\r\n";
    const std::string bytes = chunk.str();
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (int fd : scripted_) n += writeAll(fd, bytes.data(), bytes.size()) ? 1 : 0;
    return n;
  }
  // Scripted streams open now.
  size_t Streams() {
    std::lock_guard<std::mutex> g(mu_);
    return scripted_.size();
  }

 private:
  static std::string errorAnswer(int status, const std::string& message) {
    const std::string body = "{\"message\":\"" + message + "\"}";
    return "HTTP/1.1 " + std::to_string(status) +
           " Refused\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int client) {
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    if (scripted(client, line)) return;
    std::string refusal;
    {
      std::unique_lock<std::mutex> g(mu_);
      if (!refusePart_.empty() && line.find(refusePart_) != std::string::npos) {
        refusal = errorAnswer(refuseStatus_, refuseMessage_);
      } else if (!nextPart_.empty() && line.find(nextPart_) != std::string::npos) {
        nextPart_.clear();
        ++nextHeld_;
        cv_.wait(g, [&] { return nextReleased_ || stopping_; });
        --nextHeld_;
        refusal = errorAnswer(nextStatus_, nextMessage_);
      }
    }
    if (!refusal.empty()) {
      writeAll(client, refusal.data(), refusal.size());
      std::lock_guard<std::mutex> g(mu_);
      open_.erase(client);
      ::close(client);
      return;
    }
    {
      std::unique_lock<std::mutex> g(mu_);
      if (alsoHold_ && !alsoPart_.empty() && line.find(alsoPart_) != std::string::npos) {
        ++alsoHeld_;
        cv_.wait(g, [&] { return !alsoHold_ || stopping_; });
        --alsoHeld_;
      }
    }
    if (line.find(heldPart_) != std::string::npos) {
      std::unique_lock<std::mutex> g(mu_);
      ++held_;
      cv_.wait(g, [&] { return !hold_ || stopping_; });
      --held_;
    }
    int engine = ConnectUnix(upstream_);
    if (engine >= 0) {
      {
        std::lock_guard<std::mutex> g(mu_);
        open_.insert(engine);
      }
      if (writeAll(engine, head.data(), head.size())) relay(client, engine);
      std::lock_guard<std::mutex> g(mu_);
      open_.erase(engine);
      ::close(engine);
    }
    std::lock_guard<std::mutex> g(mu_);
    open_.erase(client);
    ::close(client);
  }
  // Serves `client` as a scripted stream when `line` asks for one: the
  // answer's head, then what Stream writes, until the client leaves.
  bool scripted(int client, const std::string& line) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (scriptPart_.empty() || line.find(scriptPart_) == std::string::npos) return false;
      static const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (writeAll(client, head.data(), head.size())) scripted_.insert(client);
    }
    char buf[4096];
    while (::recv(client, buf, sizeof buf, 0) > 0) {
    }
    std::lock_guard<std::mutex> g(mu_);
    scripted_.erase(client);
    open_.erase(client);
    ::close(client);
    return true;
  }
  // Both directions until both have ended.
  static void relay(int a, int b) {
    bool aOpen = true, bOpen = true;
    char buf[65536];
    while (aOpen || bOpen) {
      pollfd p[2] = {{a, static_cast<short>(aOpen ? POLLIN : 0), 0}, {b, static_cast<short>(bOpen ? POLLIN : 0), 0}};
      if (::poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || !writeAll(to, buf, static_cast<size_t>(n))) {
          if (n < 0) return;
          ::shutdown(to, SHUT_WR);
          (i == 0 ? aOpen : bOpen) = false;
        }
      }
    }
  }

  std::string path_, upstream_, heldPart_;
  int listen_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;  // mu_
  std::set<int> open_;              // mu_
  bool hold_ = false;               // mu_
  bool stopping_ = false;           // mu_
  size_t held_ = 0;                 // mu_
  std::string refusePart_, refuseMessage_;  // mu_
  int refuseStatus_ = 500;                  // mu_
  std::string nextPart_, nextMessage_;      // mu_
  int nextStatus_ = 500;                    // mu_
  bool nextReleased_ = false;               // mu_
  int nextHeld_ = 0;                        // mu_
  std::string alsoPart_;                    // mu_
  bool alsoHold_ = false;                   // mu_
  size_t alsoHeld_ = 0;                     // mu_
  std::string scriptPart_;                  // mu_
  std::set<int> scripted_;                  // mu_: the scripted streams' clients
};

}  // namespace kavrin::testing
