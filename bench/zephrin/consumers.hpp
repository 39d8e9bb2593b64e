// The benchmark's consumers of the simulator's frames, apart from the
// simulator's code: a reading client of the live feed (WebSocket on
// "/api/v0/wireless/rpcap") and a lab controller that takes the capture
// stream ("/ws/pcapdemux/add", TLS on port 443). Both read as fast as they
// can and only count what arrives, so that the simulator's own work is
// what the runs measure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class FeedClient {
 public:
  // Connects to the feed on 127.0.0.1:`port` and reads its first record;
  // none, with `err` set, on failure. `rcvbuf` is the socket's receive
  // buffer (0: the system's default).
  static std::unique_ptr<FeedClient> Connect(int port, std::string* err, int rcvbuf = 16 << 20);
  ~FeedClient();
  FeedClient(const FeedClient&) = delete;
  FeedClient& operator=(const FeedClient&) = delete;

  // Records read after the first one.
  uint64_t Records() const { return records_.load(); }
  // The server ended the connection (with its close reason, if it gave one).
  bool Ended() const { return ended_.load(); }
  std::string EndReason() const;

 private:
  struct Impl;
  FeedClient() = default;
  void readLoop();
  std::unique_ptr<Impl> impl_;
  std::thread reader_;
  std::atomic<uint64_t> records_{0};
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  std::string end_reason_;  // guarded by mu_
};

class Controller {
 public:
  struct Counts {
    uint64_t connections = 0, starts = 0, packets = 0, ends = 0;
  };

  // Listens on 127.0.0.1 and ::1 at `port` with the certificate chain and
  // key files; throws when it cannot.
  Controller(const std::string& cert, const std::string& key, int port = 443);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Counts counts() const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::vector<int> listeners_;
  int stop_ = -1;
  std::string cert_, key_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> conns_;             // guarded by mu_
  std::vector<std::thread> servers_;   // guarded by mu_
  std::atomic<uint64_t> connections_{0}, starts_{0}, packets_{0}, ends_{0};
};

}  // namespace bench
