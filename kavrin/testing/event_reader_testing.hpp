// An event-socket consumer for tests, of the service in the test process or
// of the program as a process.
//
// A thread of its own reads the socket the whole time: it answers every ping
// at once and queues the other lines for Next. A consumer that answered only
// while the test was waiting in Next would be dropped by the service as a
// silent consumer whenever the test spent longer than the service's patience
// on something else (a slow docker command under load).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kavrin::testing {

class EventReader {
 public:
  // Connects to the event socket at `path`; ok() tells whether it could.
  explicit EventReader(const std::string& path);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The next line that is not a ping, without its newline; none when
  // `limit` passes first or the service closed the connection.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // How many pings the reader has answered.
  int Pings() const;
  // How many lines other than pings have come so far, handed out or not.
  size_t Received() const;

 private:
  void run();

  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;  // mu_
  bool ended_ = false;             // mu_: the connection is gone
  int pings_ = 0;                  // mu_
  size_t received_ = 0;            // mu_: lines that came, handed out or not
  std::thread reader_;
};

}  // namespace kavrin::testing
