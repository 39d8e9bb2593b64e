// Pid files of a node's display processes ("xvfb.pid", "x11vnc.pid" in the
// node directory) and the checks that keep a stale one from naming a
// stranger.
//
// A pid file holds the process id as decimal text without line end. It
// outlives its process when the service is not there to see the exit, and
// by then the number may belong to anything; so a pid read back is taken
// only when /proc shows the expected program serving the node's display,
// and the process is held from then on by its pidfd, never by its number.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace kavrin::display {

// Replaces the file with one holding the decimal pid (0644 when created),
// through a rename: the file holds a whole pid at every moment.
common::Error WritePidFile(const std::string& path, pid_t pid);

// The pid the file names, when the whole file is a positive decimal number
// (no trimming: a line end does not parse) and that process exists (signal
// 0). When it does not exist ("no such process") the file is removed and
// the error is "process with PID <n> does not exist". Other failures come
// back unchanged.
common::Result<pid_t> ReadPidFile(const std::string& path);

// The number that the whole of `text` is in decimal digits (no sign, no
// space); none for any other text.
std::optional<long long> DecimalDigits(std::string_view text);
// Whether `value` can be a process id of ours: 1 to INT_MAX (zero and
// negative numbers name process groups or every process for kill()).
inline bool IsProcessId(long long value) { return value > 0 && value <= INT_MAX; }

// Whether `pid` is the program `program` (its /proc/<pid>/exe) with
// ":<display>" as one whole argument of its command line.
bool IsDisplayProcess(pid_t pid, const std::string& program, int64_t display);

// Whether `pid` is a child of this process (its parent in /proc/<pid>/stat).
// A child's number cannot pass to another process before this process has
// collected it, so a child needs no further check before a signal.
bool IsOwnChild(pid_t pid);

// A process held by its pidfd: the process itself, not its number. What is
// sent through it reaches that process or nothing, also once it has ended
// and its number has gone to another process. Shared by whoever may signal
// it, so that its descriptor is closed only after the last of them.
class HeldProcess {
 public:
  // Holds the process that has the id `pid` now; fails with "no such
  // process" (kind NotFound) when there is none.
  static common::Result<std::shared_ptr<const HeldProcess>> Hold(pid_t pid);
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has not ended yet; one that has ended and waits to be
  // collected by its parent has.
  bool Running() const;
  // Sends `signo` to it; false when it could not, as once it is gone.
  bool Signal(int signo) const;

 private:
  HeldProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  const pid_t pid_;
  const int fd_;
};

// ReadPidFile, then IsDisplayProcess: the running `program` on `display`,
// held from before that check (HeldProcess), so that it is known to be the
// process checked however long it is kept. A process that is not that
// program on that display is not taken: the file is removed and the error
// says so; so is one that ended while it was checked.
common::Result<std::shared_ptr<const HeldProcess>> AdoptPidFile(const std::string& path, const std::string& program,
                                                                int64_t display);

}  // namespace kavrin::display
