// Error texts of the engine client's own failures (internal).
#pragma once

#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "common/core/error.hpp"
#include "common/text/errno_text.hpp"

namespace kavrin::detail {

// System texts as the engine's own Go client words them ("connection reset
// by peer", "broken pipe"): the same words in callers' checks and logs.
inline std::string SystemText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  if (ec.category() == boost::system::system_category()) return common::text::ErrnoText(ec.value());
  return ec.message();
}

// "read: connection reset by peer".
inline common::Error ConnectionError(const char* op, const boost::system::error_code& ec) {
  return common::Error::New(std::string(op) + ": " + SystemText(ec));
}

}  // namespace kavrin::detail
