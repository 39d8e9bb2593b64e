// Runs the built zephrin program as a child process for tests and benchmarks
// (on common::testing::Program): its standard output and error go to files
// in a private directory, which the helpers read back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/testing/program_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"

namespace zephrin::testing {

// A private directory under /tmp, removed with everything in it.
using common::testing::TempDir;

// The zephrin binary of this build (ORRERY_BUILD_DIR/zephrin/zephrin, or
// beside the running test program).
std::string ZephrinBinary();
// The library that makes the program's filter compiles slow
// (slow_compile_preload.cpp), beside the binary.
std::string SlowCompileLibrary();

class ZephrinProcess {
 public:
  struct Options {
    std::vector<std::string> args;       // after the program name
    std::string argv0;                   // the path it is started by; empty: the binary
    std::vector<std::string> extra_env;  // "KEY=value", added to this process's environment
    std::vector<std::string> unset_env;  // names removed from it
  };

  // Starts the program; `dir` receives "stdout" and "stderr".
  static common::Result<std::unique_ptr<ZephrinProcess>> Start(const std::string& dir, Options o);
  // Kills the program if it still runs.
  ~ZephrinProcess();

  pid_t pid() const { return proc_->pid(); }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard error holds `text` (at least `times` times).
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit, int times = 1) const;
  int CountLog(const std::string& text) const;

  void Signal(int signo) const;
  // The exit status, or none if it still runs after `limit`; -signo when a
  // signal ended it.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);

 private:
  ZephrinProcess() = default;
  std::unique_ptr<common::testing::Program> proc_;
};

}  // namespace zephrin::testing
