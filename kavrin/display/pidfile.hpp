// Pid files of a node's display processes ("xvfb.pid", "x11vnc.pid" in the
// node directory) and the checks that keep a stale one from naming a
// stranger.
//
// A pid file holds the process id as decimal text without line end. It
// outlives its process when the service is not there to see the exit, and
// by then the number may belong to anything; so a pid read back is trusted
// only while /proc shows the expected program serving the node's display.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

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

// Whether `pid` is the program `program` (its /proc/<pid>/exe) with
// ":<display>" as one whole argument of its command line.
bool IsDisplayProcess(pid_t pid, const std::string& program, int64_t display);

// Whether `pid` is a child of this process (its parent in /proc/<pid>/stat).
// A child's number cannot pass to another process before this process has
// collected it, so a child needs no further check before a signal.
bool IsOwnChild(pid_t pid);

// ReadPidFile, then IsDisplayProcess: the pid of a running `program` on
// `display`. A process that is not that program on that display is not
// taken: the file is removed and the error says so.
common::Result<pid_t> AdoptPidFile(const std::string& path, const std::string& program, int64_t display);

}  // namespace kavrin::display
