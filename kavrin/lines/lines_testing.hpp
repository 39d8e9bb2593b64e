// Test support of the line code: an engine stream the test plays the engine
// side of, a client socket pair, and the service's share (context, task
// group, logger, a mock engine client) for lines run inside the test.
#pragma once

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/task_group.hpp"
#include "common/log/handlers.hpp"
#include "common/testing/log_testing.hpp"
#include "common/testing/read_testing.hpp"
#include "common/net/conn.hpp"
#include "kavrin/testing/mock_docker_client_testing.hpp"
#include "kavrin/lines/line_env.hpp"

namespace kavrin::lines::testing {

using namespace std::chrono_literals;

// Reads from `fd` until `want` has been seen, or to the end of the stream,
// within a limit, and whether nothing arrives within a wait
// (common/testing/read_testing.hpp).
using common::testing::Quiet;
using common::testing::ReadToEnd;
using common::testing::ReadUntil;

inline void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

// A connected socket pair: `ours` for the code under test, `theirs` for the test.
struct SocketPair {
  int ours = -1, theirs = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = fds[0];
    theirs = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  // Hands `ours` over to an owner that closes it.
  int Release() {
    int fd = ours;
    ours = -1;
    return fd;
  }
};

// An engine stream whose engine side is the test: bytes the test sends on
// peer() arrive at Read, Write's bytes arrive at peer(); End() ends the
// stream as the engine does when its process ends.
class PairStream : public HijackedStream {
 public:
  common::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return closedError();
    ssize_t got = ::recv(pair_.ours, buf, n, 0);
    if (closed_) return closedError();
    if (got < 0) return common::Error::New("read: connection reset by peer");
    return static_cast<size_t>(got);
  }
  common::Error Write(std::string_view data) override {
    if (closed_) return closedError();
    while (!data.empty()) {
      ssize_t w = ::send(pair_.ours, data.data(), data.size(), MSG_NOSIGNAL);
      if (w < 0) return closed_ ? closedError() : common::Error::New("write: broken pipe");
      data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  }
  common::Error WriteFor(std::string_view data, int hangUpFd) override {
    if (closed_) return closedError();
    bool hungUp = false;
    if (auto ec = common::net::WriteAllFor(pair_.ours, data, hangUpFd, hungUp)) {
      return closed_ ? closedError() : common::Error::New("write: broken pipe");
    }
    if (hungUp) return HungUpError();
    return {};
  }
  // Makes the test's end take no more than a little: the engine side of a
  // process that does not read its input.
  void ShrinkBuffers() {
    int small = 4096;
    ::setsockopt(pair_.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair_.theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  common::Error CloseWrite() override {
    writeClosed_ = true;
    ::shutdown(pair_.ours, SHUT_WR);
    return {};
  }
  void Close() override {
    closed_ = true;
    ::shutdown(pair_.ours, SHUT_RDWR);
  }

  int peer() const { return pair_.theirs; }
  void End() { ::shutdown(pair_.theirs, SHUT_RDWR); }
  bool closed() const { return closed_; }
  bool writeClosed() const { return writeClosed_; }

 private:
  static common::Error closedError() {
    return common::Error::New("use of closed network connection", common::ErrorKind::Closed);
  }
  SocketPair pair_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writeClosed_{false};
};

// A child process standing in for a shell.
struct Child {
  pid_t pid = ::fork();
  Child() {
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The signal that ended it within `limit`, 0 while it still runs.
  int KilledBy(std::chrono::milliseconds limit = 2s) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
        return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return 0;
  }
  bool reaped = false;
};

// The service's share for lines under test: a cancellable context, a task
// group, a logger into memory at DEBUG, and a mock engine client.
class LineRig {
 public:
  explicit LineRig(std::string day0privs = "keep") {
    sink_ = std::make_shared<common::log::StringSink>();
    common::log::HandlerOptions ho;
    ho.level = common::log::LevelDebug;
    auto env = std::make_shared<LineEnv>();
    env->ctx = ctx_;
    env->cli = mock_;
    env->wg = &wg_;
    env->log = common::log::Logger(common::log::NewTextHandler(sink_, ho));
    env->day0privs = std::move(day0privs);
    env->timing.clientPoll = 100ms;
    // A PairStream's engine side is the test, which does not end the attach
    // after its input was ended, as the engine does within a moment.
    env->timing.inputDrain = 200ms;
    env_ = env;
    // What the test has not described, the engine does not know.
    using ::testing::_;
    using ::testing::Return;
    auto gone = common::Error::New("No such container", common::ErrorKind::NotFound);
    ON_CALL(*mock_, ContainerAttach(_, _, _)).WillByDefault(Return(gone));
    ON_CALL(*mock_, ContainerExecCreate(_, _, _)).WillByDefault(Return(gone));
    ON_CALL(*mock_, ContainerExecAttach(_, _, _))
        .WillByDefault(Return(common::Error::New("No such exec instance", common::ErrorKind::NotFound)));
    ON_CALL(*mock_, ContainerExecInspect(_, _))
        .WillByDefault(Return(common::Error::New("No such exec instance", common::ErrorKind::NotFound)));
  }
  ~LineRig() {
    ctx_->Cancel();
    wg_.WaitFor(10s);
    // A task's closure (holding the environment and its mock) is dropped
    // just after the task group stopped counting it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (env_.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }

  MockDockerClient& mock() { return *mock_; }
  const LineEnvPtr& env() const { return env_; }
  LineEnv& mutableEnv() { return const_cast<LineEnv&>(*env_); }
  common::TaskGroup& tasks() { return wg_; }
  const common::ContextPtr& ctx() const { return ctx_; }
  std::string Log() const { return sink_->Contents(); }
  // How many log lines contain every one of `parts`.
  size_t CountLog(const std::vector<std::string>& parts) const { return common::testing::CountLogLines(*sink_, parts); }

 private:
  common::ContextPtr ctx_ = common::Context::WithCancel(common::Context::Background());
  std::shared_ptr<::testing::NiceMock<MockDockerClient>> mock_ =
      std::make_shared<::testing::NiceMock<MockDockerClient>>();
  common::TaskGroup wg_;
  std::shared_ptr<common::log::StringSink> sink_;
  LineEnvPtr env_;
};

}  // namespace kavrin::lines::testing
