// Error texts of the engine client's own failures (internal).
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "common/core/error.hpp"
#include "common/net/conn.hpp"

namespace kavrin::detail {

// System texts as the engine's own Go client words them ("connection reset
// by peer", "broken pipe", "EOF"): the same words in callers' checks and logs.
using common::net::SystemText;

// "read: connection reset by peer".
inline common::Error ConnectionError(const char* op, const boost::system::error_code& ec) {
  return common::Error::New(std::string(op) + ": " + SystemText(ec));
}

}  // namespace kavrin::detail
