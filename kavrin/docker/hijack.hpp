// The streams of hijacked engine connections (attach, exec), internal to the
// engine client. The connection under them is a common/net Conn: a plain
// socket, or TLS.
#pragma once

#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/net/conn.hpp"
#include "kavrin/docker/client.hpp"

namespace kavrin::detail {

// The stream of a hijacked connection; `leftover` holds the bytes that came
// with the answer's header. `reg` (already registered by the caller to shut
// the socket down on cancellation) is kept for the stream's life. A TLS
// stream needs an I/O thread; without one to be had the stream fails with
// "start task tls-stream: ...".
common::Result<std::shared_ptr<HijackedStream>> MakeHijackedStream(std::unique_ptr<common::net::Conn> conn,
                                                                   std::string leftover, common::ContextPtr ctx,
                                                                   common::CancelRegistration reg);

}  // namespace kavrin::detail
