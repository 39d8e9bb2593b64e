// The container side of a line: the console attach, the exec of the node's
// shell (auxiliary line) or day-0 command, and the kill of a shell whose
// client has gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/core/error.hpp"
#include "common/log/log.hpp"
#include "kavrin/docker/client.hpp"
#include "kavrin/lines/line_env.hpp"

namespace kavrin::lines {

// What an opener gives. The stream may come with an error (an exec that was
// attached but does not run); the caller owns it either way.
struct OpenedStream {
  std::shared_ptr<HijackedStream> stream;
  // The exec's inspection: none for the console. Once the exec exists it
  // holds at least the exec id, also when its inspection failed.
  std::optional<ExecInspectJSON> inspect;
  common::Error err;
};

// Opens the container side of a line: `day0` only for the day-0 command,
// `tty` for a terminal.
using hjrFunc = std::function<OpenedStream(const LineNode& cfg, bool day0, bool tty)>;

// The console: the container's main process through the engine's attach
// (stream, standard input, output and error; no earlier output; the engine's
// own detach keys). The flags are not used.
OpenedStream getConsoleConn(const LineEnv& env, const LineNode& cfg, bool day0, bool tty);

// A new exec of the node's shell, or with `day0` of its day-0 command,
// attached (which starts it) and inspected. A shell that does not run
// comes with "command not executable" (exit code 126) or "command error".
OpenedStream getAuxConn(const LineEnv& env, const LineNode& cfg, bool day0, bool tty);

// The exec settings of getAuxConn.
ExecConfig auxExecConfig(const LineEnv& env, const LineNode& cfg, bool day0, bool tty,
                         const common::log::Logger& log);

// The two openers bound to `env`.
hjrFunc ConsoleOpener(LineEnvPtr env);
hjrFunc AuxOpener(LineEnvPtr env);

// Sends SIGKILL to the process of the exec `inspect` describes, but only
// while the engine still shows that exec running with that same host pid: a
// pid is never signalled on the word of an old inspection alone, since by
// now it may belong to another process of the host. A record without a pid
// takes the pid of a fresh inspection, confirmed by a second one. The
// inspections run under a context of their own (bounded by
// Timings::killCheck), so that a shell is also killed at shutdown.
void killShell(const LineEnv& env, const ExecInspectJSON& inspect, const common::log::Logger& log);

// The record as a log attribute group.
common::log::Attr inspectAttr(const std::optional<ExecInspectJSON>& inspect);

}  // namespace kavrin::lines
