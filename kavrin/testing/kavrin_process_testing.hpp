// Starts the built kavrin program as a child process on a free port with a
// private base directory and event socket, and talks HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/http_client_testing.hpp"
#include "common/testing/port_testing.hpp"
#include "common/testing/program_testing.hpp"
#include "common/testing/read_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"

namespace kavrin::testing {

using common::testing::FreePort;
using common::testing::Http;
using common::testing::HttpAnswer;
using common::testing::TempDir;

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out, err;
};

// The built kavrin program.
std::string KavrinBinary();

// Runs kavrin with `args` to completion (for the usage and start-up failures).
RunResult RunKavrin(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(30));

// A running kavrin: base directory, image directory and event socket in a
// private directory, level info, the port free when it started.
class KavrinProcess {
 public:
  // `prepare` runs before the program starts, given the socket path.
  // `launcher`, when given, is a program and its arguments that run kavrin
  // (its path and arguments follow them) and exec it in the end, so that
  // pid() stays kavrin's. `env` ("KEY=value") is added to the test's
  // environment for it.
  explicit KavrinProcess(std::vector<std::string> extra_args = {},
                         const std::function<void(const std::string& socket)>& prepare = nullptr,
                         std::vector<std::string> launcher = {}, std::vector<std::string> env = {});
  ~KavrinProcess();

  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  const std::string& base() const { return base_; }
  const std::string& socketPath() const { return socket_; }

  HttpAnswer Get(const std::string& path) { return Http(port_, "GET", path); }
  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "",
                const std::vector<std::string>& headers = {}) {
    return Http(port_, method, path, body, headers);
  }

  // Sends `signo` and waits for the exit; the exit status or 128+signal.
  int Stop(int signo = 15, std::chrono::seconds limit = std::chrono::seconds(20));
  // Standard error so far.
  std::string Stderr() const;

 private:
  TempDir dir_{"kv"};
  std::string base_, socket_;
  int port_ = 0;
  std::unique_ptr<common::testing::Program> proc_;
  std::optional<int> status_;  // once stopped
};

// Connects to a UNIX stream socket; -1 on failure.
int ConnectUnix(const std::string& path);
// Reads one line (up to and including "\n") within `limit`; none on timeout or end.
using common::testing::ReadLine;

}  // namespace kavrin::testing
