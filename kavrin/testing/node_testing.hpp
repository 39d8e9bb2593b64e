// Helpers for tests that drive nodes of a running kavrin through its REST
// API against the real engine: node bodies with fresh ids, an event-socket
// reader, files of the node directories, and the removal of every container
// the test's nodes got (the docker program and the test image come from
// kavrin/testing/docker_testing.hpp).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "kavrin/api/uuid.hpp"
#include "kavrin/testing/docker_testing.hpp"
#include "kavrin/testing/kavrin_process_testing.hpp"

namespace kavrin::testing {

// Writes `text` to `path`, making the missing directories.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A node of the test image with fresh ids. The service names its container
// after the node id, which is how Cleanup finds it.
struct TestNode {
  std::string id = NewUUID().String();
  std::string lab = NewUUID().String();
  bool busybox = false;
  std::string image = "orrery-test/busybox:latest";
  std::string dockerExtra;  // more keys of the "docker" record, each with a leading comma

  std::string Body() const {
    return R"({"id":")" + id + R"(","labid":")" + lab + R"(","busybox":)" + (busybox ? "true" : "false") +
           R"(,"docker":{"image":")" + image + R"(","memory":64,"cpus":0.5)" + dockerExtra + "}}";
  }
  std::string Path(const std::string& rest = "") const { return "/api/v0/containers/" + id + rest; }
};

// Removes the containers of the nodes it was given, whatever the test did.
class Cleanup {
 public:
  void Add(const TestNode& n) { names_.push_back(n.id); }
  ~Cleanup() {
    if (names_.empty()) return;
    std::vector<std::string> args{"rm", "-f"};
    args.insert(args.end(), names_.begin(), names_.end());
    Docker(args);
  }

 private:
  std::vector<std::string> names_;
};

// An event-socket client that answers pings.
class Events {
 public:
  explicit Events(const std::string& path) : fd_(ConnectUnix(path)) {}
  ~Events() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The next line that is not a ping, without its newline; none on timeout.
  std::optional<std::string> Next(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = ReadLine(fd_, left);
      if (!line) return std::nullopt;
      if (!line->empty() && line->back() == '\n') line->pop_back();
      if (line->find("\"action\":\"ping\"") != std::string::npos) {
        ::send(fd_, "pong\n", 5, MSG_NOSIGNAL);
        continue;
      }
      return line;
    }
  }

 private:
  int fd_ = -1;
};

// The service has registered `count` consumers once its log says so.
inline bool ConsumersRegistered(const KavrinProcess& k, size_t count) {
  return Eventually([&] {
    auto log = k.Stderr();
    size_t n = 0;
    for (auto at = log.find("connected from:"); at != std::string::npos; at = log.find("connected from:", at + 1)) ++n;
    return n >= count;
  });
}
inline bool ConsumerRegistered(const KavrinProcess& k) { return ConsumersRegistered(k, 1); }

inline std::string Inspect(const std::string& name, const std::string& format) {
  return Docker({"inspect", "-f", format, name}).out;
}

inline boost::json::value Json(const std::string& body) {
  auto v = common::json::Parse(body);
  return v ? *v : boost::json::value();
}

}  // namespace kavrin::testing
