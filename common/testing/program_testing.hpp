// A program under test, started as its users start it (common::proc::Spawn:
// an empty signal mask, default signal actions, nothing of the test's
// descriptors), with standard output and error in files that the test reads
// back while the program runs.
//
//   common::testing::ProgramOptions o;
//   o.path = ZephrinBinary();
//   o.args = {"-listen", "127.0.0.1:0"};
//   auto p = common::testing::Program::Start(std::move(o));
//   ASSERT_TRUE(p) << p.error().Message();
//   ASSERT_TRUE((*p)->WaitStderr("listening", 10s));
//   (*p)->Signal(SIGTERM);
//   auto st = (*p)->WaitExit(10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/testing/temp_dir_testing.hpp"

namespace common::testing {

// How the program's standard input is set up.
enum class Input {
  Null,       // /dev/null
  Text,       // ProgramOptions::input_text, from a file
  Directory,  // the output directory opened as a directory (reads fail)
  Closed,     // descriptor 0 closed
};

struct ProgramOptions {
  std::string path;                    // a path, or a name looked up in PATH
  std::vector<std::string> args;       // after argv[0]
  std::string argv0;                   // argv[0]; empty: `path`
  bool no_args = false;                // an empty argument list, argv[0] included
  std::vector<std::string> extra_env;  // "KEY=value", added to this process's environment (replacing KEY)
  std::vector<std::string> unset_env;  // names removed from it
  Input input = Input::Null;
  std::string input_text;
  // Where "stdout" and "stderr" (and "stdin" for Input::Text) are written;
  // empty: a private directory of the Program's own.
  std::string dir;
};

struct ExitStatus {
  int code = -1;   // the exit status, or -1 when a signal ended the program
  int signal = 0;  // the signal that ended it, or 0
};

class Program {
 public:
  static common::Result<std::unique_ptr<Program>> Start(ProgramOptions o);
  // Kills the program (SIGKILL) and reaps it if it still runs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // How often `text` occurs on standard error so far.
  int CountStderr(const std::string& text) const;
  // Waits until standard error holds `text` at least `times` times.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds limit, int times = 1) const;

  // Sends `signo` unless the program has been reaped.
  void Signal(int signo) const;
  // The exit status once the program has ended; none if it still runs
  // after `limit` (zero: only a look).
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds limit);
  // SIGKILL, then the exit status.
  ExitStatus Kill();

 private:
  Program() = default;

  std::unique_ptr<TempDir> own_dir_;
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

struct ProgramRun {
  ExitStatus status;
  bool timed_out = false;  // killed after the limit
  std::string out, err;
  std::string error;  // the program could not be started
};

// Runs the program to its end, killing it after `limit`.
ProgramRun RunProgram(ProgramOptions o, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace common::testing
