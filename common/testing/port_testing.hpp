// Free TCP ports for programs under test.
#pragma once

namespace common::testing {

// A TCP port that was free on the IPv6 loopback address (127.0.0.1 with
// `ipv4`) a moment ago: the kernel's choice for a socket bound to port 0,
// closed again; 0 on failure.
int FreePort(bool ipv4 = false);

// A TCP socket listening on 127.0.0.1 on a port the kernel chose, which goes
// to `port`; -1 on failure. The caller closes it.
int ListenLoopback(int* port, int backlog = 16);

}  // namespace common::testing
