// Runs webserver_standin.py (Debian's python3-websockets) as the web
// server's "/ws/ui" for tests of the interface events, on a loopback port
// (both 127.0.0.1 and ::1), and reads back what it recorded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace zephrin::testing {

// One recorded happening of the stand-in.
struct StandinRecord {
  int conn = 0;         // 1 for the first connection, 2 for the next, ...
  double t = 0;         // Unix time in seconds
  std::string kind;     // "open", "msg" or "close"
  std::string data;     // the message text, for "msg"
  std::string path;     // the request path, for "open"
};

class WebserverStandin {
 public:
  struct Options {
    int port = 0;               // required
    std::string plan = "greet"; // see webserver_standin.py
    double late_seconds = 2;
    std::string cert_file, key_file;  // both: TLS
  };
  // Starts the stand-in with its record in `dir` and waits until it listens.
  static common::Result<std::unique_ptr<WebserverStandin>> Start(const std::string& dir, Options o);
  // Stops it (SIGKILL) and reaps it.
  ~WebserverStandin();
  WebserverStandin(const WebserverStandin&) = delete;
  WebserverStandin& operator=(const WebserverStandin&) = delete;

  int Port() const { return port_; }
  std::vector<StandinRecord> Records() const;
  // The messages received, in order, optionally of one connection only.
  std::vector<std::string> Messages(int conn = 0) const;
  // Waits until `pred` holds for the records (polling); false after `limit`.
  bool WaitFor(const std::function<bool(const std::vector<StandinRecord>&)>& pred,
               std::chrono::milliseconds limit) const;
  bool WaitMessages(size_t n, std::chrono::milliseconds limit) const;
  int Connections() const;

 private:
  WebserverStandin() = default;
  std::string record_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zephrin::testing
