// Runs capture_peers.py (Debian's python3-websockets) for tests of the live
// feed and the capture stream: a feed client of "/rpcap", or a lab
// controller's "/ws/pcapdemux/add" over TLS. It reads back what the peer
// recorded, one JSON object per happening (see the script).
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace zephrin::testing {

class CapturePeer {
 public:
  // A feed client of `url` ("ws://..."), with its plan.
  static common::Result<std::unique_ptr<CapturePeer>> Feed(const std::string& dir, const std::string& url,
                                                           const std::string& plan = "read");
  // A controller on `port` with the certificate and key files, with its plan.
  static common::Result<std::unique_ptr<CapturePeer>> Controller(const std::string& dir, int port,
                                                                 const std::string& cert, const std::string& key,
                                                                 const std::string& plan = "read");
  // Kills the peer (SIGKILL) and reaps it.
  ~CapturePeer();
  CapturePeer(const CapturePeer&) = delete;
  CapturePeer& operator=(const CapturePeer&) = delete;

  std::vector<boost::json::object> Records() const;
  // Records of one kind ("open", "msg", "close").
  std::vector<boost::json::object> Records(const std::string& kind) const;
  // Waits until `pred` holds for the records (polling); false after `limit`.
  bool WaitFor(const std::function<bool(const std::vector<boost::json::object>&)>& pred,
               std::chrono::milliseconds limit) const;
  bool WaitRecords(const std::string& kind, size_t n, std::chrono::milliseconds limit) const;
  // Asks the peer to end (SIGTERM) and waits for it.
  void Stop();
  std::string Stderr() const;

 private:
  CapturePeer() = default;
  static common::Result<std::unique_ptr<CapturePeer>> start(const std::string& dir, std::vector<std::string> args);
  std::string record_, err_;
  pid_t pid_ = -1;
};

}  // namespace zephrin::testing
