// The day-0 command of a node: run once per container start, on the first
// connection of either line, as root (or the node's user), privileged only
// with the service's day-0 setting "privileged", without a terminal and with
// its input ended at once. Everything its exec stream carries, the engine's
// frame headers included, goes to "day0.log" in the node directory.
#pragma once

#include "kavrin/lines/line_env.hpp"

namespace kavrin::lines {

// The day-0 task's body. It leaves the node's day-0 flag alone: the flag
// was set when the task was started, and a stop or the container's death
// while the command runs clears it for the next start.
void runDay0Config(const LineEnv& env, const LineNode& cfg);

}  // namespace kavrin::lines
