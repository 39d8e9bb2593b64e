// The Python peers of Zephrin's tests (the web server stand-in, the feed
// clients and the fake controller) run under Debian's python3, which has
// python3-websockets. Each prints "ready" once it listens or is connected.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace zephrin::testing {

// Starts `script` with `args` under Debian's python3, its standard output in
// "<name>.out" and its standard error in "<name>.err", and waits (20 s at
// most) for its "ready". Errors: "the <what> ended: <its standard error>",
// "the <what> did not start".
common::Result<pid_t> StartPythonPeer(const std::string& script, const std::vector<std::string>& args,
                                      const std::string& name, const std::string& what);

// Ends a peer started above (SIGKILL) and collects it; nothing for pid <= 0.
void StopPythonPeer(pid_t pid);

}  // namespace zephrin::testing
