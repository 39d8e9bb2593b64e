// Starting child processes.
//
// Spawn() forks and execs with only async-signal-safe calls in the child. The
// child starts with an empty signal mask and every signal at its default
// action (the process blocks its handled signals and ignores SIGPIPE; a
// program must not inherit that), except the signals listed to be ignored.
// Descriptors other than the standard ones and `extra_fds` are not inherited.
// An exec failure comes back as the error of Spawn(), through a
// close-on-exec pipe. A path, argument, variable or directory that holds a
// NUL character is refused before anything starts ("fork/exec <path>:
// invalid argument"): the program would see it cut short.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/error.hpp"

namespace common::proc {

struct SpawnOptions {
  // A standard descriptor that the child starts with closed.
  static constexpr int kClosed = -2;

  // The program: a path, or a name looked up in PATH (of `env` when given).
  std::string path;
  // argv, argv[0] included; empty means { path }.
  std::vector<std::string> args;
  // Starts the program with an empty argument list (argc 0); `args` is not
  // used. Programs must cope with it, and their tests make sure they do.
  bool no_args = false;
  // Working directory; empty keeps the parent's.
  std::string dir;
  // "KEY=value" entries; none inherits the parent's environment.
  std::optional<std::vector<std::string>> env;
  // Descriptors for standard input, output and error; -1 means /dev/null,
  // kClosed a closed descriptor. The caller keeps (and closes) its
  // descriptors.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Further descriptors, which become 3, 4, ... in the child.
  std::vector<int> extra_fds;
  // Signals set to SIG_IGN in the child (Xvfb with SIGUSR1 ignored signals
  // its readiness to the parent).
  std::vector<int> ignore_signals;
  // Put the child into a new process group of its own.
  bool new_process_group = false;
};

// The child's pid. Errors: "fork/exec %s: %s" (the program, the reason),
// "chdir %s: %s", "exec: %q: executable file not found in $PATH".
Result<pid_t> Spawn(const SpawnOptions& options);

struct RunOptions {
  SpawnOptions spawn;        // stdout_fd is ignored: the output is collected
  std::string stdin_data;    // written to the child's standard input, then closed
  bool capture_stderr = false;  // collect standard error into RunResult::stderr_data
};

struct RunResult {
  pid_t pid = 0;
  int exit_code = -1;       // the exit status, or -1 when a signal ended it
  int term_signal = 0;      // the signal that ended it, or 0
  std::string stdout_data;
  std::string stderr_data;
  bool Success() const { return exit_code == 0; }
  // None on success, else "exit status %d" or "signal: %s" ("signal: killed").
  Error Err() const;
};

// Runs a program to completion: collects its standard output (and, when
// asked, standard error) and waits for that pid. When `ctx` is cancelled the
// child is killed with SIGKILL, reaped, and ctx's error is given back. A
// child that ends is a RunResult, whatever its status; see RunResult::Err().
// Something else that reaps children with waitpid(-1) must not run meanwhile
// (its error is then "waitid: no child processes").
Result<RunResult> Run(Context& ctx, const RunOptions& options);

// The text of a signal in lower case: SIGKILL -> "killed".
std::string SignalText(int signo);

}  // namespace common::proc
