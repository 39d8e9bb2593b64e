/*
 * Runs one background thread per connected reader. The thread splits the socket's bytes into
 * lines, answers each ping with "pong" at once, and queues every other line under mu_ for Next to
 * take. The destructor shuts the socket down to end the thread's blocking recv, joins the thread,
 * and only then closes the descriptor.
 */
#include "kavrin/testing/event_reader_testing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kavrin/testing/kavrin_process_testing.hpp"

namespace kavrin::testing {

namespace {

// This is a substring test on the raw line, not a JSON parse: any line holding "action":"ping"
// anywhere counts as a ping and is never queued.
bool isPing(const std::string& line) { return line.find("\"action\":\"ping\"") != std::string::npos; }

}  // namespace

EventReader::EventReader(const std::string& path) {
  fd_ = ConnectUnix(path);
  // The thread starts only after a successful connect, which is why the destructor joins only when
  // fd_ is valid.
  if (fd_ >= 0) reader_ = std::thread([this] { run(); });
}

EventReader::~EventReader() {
  if (fd_ < 0) return;
  // Wakes the reader's recv; the descriptor is closed only after it left.
  ::shutdown(fd_, SHUT_RDWR);
  reader_.join();
  ::close(fd_);
}

void EventReader::run() {
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 comes from the peer closing or from the destructor's shutdown; any error other
    // than EINTR also ends the loop and sets ended_.
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    // A line split across two recv calls stays in buf until its newline arrives; bytes after the
    // last newline are dropped when the connection ends.
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (isPing(line)) {
        ::send(fd_, "pong\n", 5, MSG_NOSIGNAL);
        std::lock_guard<std::mutex> g(mu_);
        ++pings_;
        continue;
      }
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(std::move(line));
      ++received_;
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<std::string> EventReader::Next(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !lines_.empty() || ended_; })) return std::nullopt;
  // The wait returned because ended_ is set and nothing is queued; lines queued before the end are
  // still handed out first.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

size_t EventReader::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int EventReader::Pings() const {
  std::lock_guard<std::mutex> g(mu_);
  return pings_;
}

}  // namespace kavrin::testing
