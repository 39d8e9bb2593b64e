#include "kavrin/testing/kavrin_process_testing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/testing/file_testing.hpp"

namespace kavrin::testing {

std::string KavrinBinary() {
  const char* b = std::getenv("ORRERY_BUILD_DIR");
  return std::string(b ? b : "build") + "/kavrin/kavrin";
}

namespace {

// The exit status, or 128+signal as a shell reports it.
int shellStatus(const common::testing::ExitStatus& st) { return st.signal ? 128 + st.signal : st.code; }

}  // namespace

RunResult RunKavrin(const std::vector<std::string>& args, std::chrono::seconds limit) {
  common::testing::ProgramOptions o;
  o.path = KavrinBinary();
  o.args = args;
  auto run = common::testing::RunProgram(std::move(o), limit);
  RunResult r;
  if (!run.error.empty()) {
    r.status = 127;
    r.err = run.error;
    return r;
  }
  r.status = shellStatus(run.status);
  r.out = std::move(run.out);
  r.err = std::move(run.err);
  return r;
}

KavrinProcess::KavrinProcess(std::vector<std::string> extra,
                             const std::function<void(const std::string&)>& prepare,
                             std::vector<std::string> launcher, std::vector<std::string> env) {
  if (!dir_.ok()) throw std::runtime_error("no temporary directory");
  base_ = dir_ / "base";
  ::mkdir(base_.c_str(), 0755);
  ::mkdir((dir_ / "images").c_str(), 0755);
  socket_ = dir_ / "events.sock";
  port_ = FreePort();
  if (prepare) prepare(socket_);
  common::testing::ProgramOptions o;
  o.path = KavrinBinary();
  o.args = {"-base", base_, "-images", dir_ / "images", "-socket", socket_, "-port", std::to_string(port_),
            "-level", "info"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  if (!launcher.empty()) {
    o.args.insert(o.args.begin(), o.path);
    o.args.insert(o.args.begin(), launcher.begin() + 1, launcher.end());
    o.path = launcher.front();
  }
  o.extra_env = std::move(env);
  o.dir = dir_.path();
  auto p = common::testing::Program::Start(std::move(o));
  if (!p) throw std::runtime_error("kavrin: " + p.error().Message());
  proc_ = std::move(*p);
  // Ready once the port answers. With -sync it listens only after every
  // container of the engine has been inspected, and the engine answers the
  // inspection of a container that is being started only once the start is
  // done: with other tests' nodes starting beside it that can take seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = common::testing::ConnectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (auto st = proc_->WaitExit(std::chrono::milliseconds(0))) {
      status_ = shellStatus(*st);
      throw std::runtime_error("kavrin exited at start-up: " + Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("kavrin did not listen: " + Stderr());
}

KavrinProcess::~KavrinProcess() = default;  // the Program kills what still runs

int KavrinProcess::Stop(int signo, std::chrono::seconds limit) {
  if (status_ || !proc_) return status_.value_or(-1);
  proc_->Signal(signo);
  auto st = proc_->WaitExit(limit);
  if (!st) {
    proc_->Kill();
    return *(status_ = 999);  // did not stop in time
  }
  return *(status_ = shellStatus(*st));
}

std::string KavrinProcess::Stderr() const { return proc_ ? proc_->Stderr() : common::testing::ReadFile(dir_ / "stderr"); }

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kavrin::testing
