/*
 * Starts a Python peer with its output in files and waits for the line it prints once it is set
 * up, or stops one by killing and reaping it. The wait polls the standard output file for "ready"
 * and checks each time whether the child has exited, so a peer that dies early fails at once with
 * its standard error.
 */
#include "zephrin/testing/python_peer_testing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/proc/spawn.hpp"
#include "common/testing/file_testing.hpp"

namespace zephrin::testing {

common::Result<pid_t> StartPythonPeer(const std::string& script, const std::vector<std::string>& args,
                                      const std::string& name, const std::string& what) {
  const std::string out = name + ".out", err = name + ".err";
  // O_TRUNC empties files left by an earlier run under the same name, so an old "ready" cannot end
  // the wait.
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  common::proc::SpawnOptions so;
  so.path = ZEPHRIN_TEST_PYTHON;
  so.args = {so.path, script};
  so.args.insert(so.args.end(), args.begin(), args.end());
  so.stdout_fd = out_fd;
  so.stderr_fd = err_fd;
  auto pid = common::proc::Spawn(so);
  ::close(out_fd);
  ::close(err_fd);
  if (!pid) return pid.error();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (common::testing::ReadFile(out).find("ready") == std::string::npos) {
    int st;
    if (::waitpid(*pid, &st, WNOHANG) == *pid) {
      return common::Errorf("the {} ended: {}", what, common::testing::ReadFile(err));
    }
    if (std::chrono::steady_clock::now() > end) {
      // The peer is killed and reaped before the error, so it does not outlive the failed start.
      StopPythonPeer(*pid);
      return common::Errorf("the {} did not start", what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *pid;
}

void StopPythonPeer(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

}  // namespace zephrin::testing
