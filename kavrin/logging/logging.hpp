// Kavrin's two loggers: the application logger on standard error, and the
// per-request logger on standard output used with the `weblog` option.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/handlers.hpp"
#include "common/log/log.hpp"

namespace kavrin {

using common::log::Level;

// "debug", "info", "warn" or "error" in any letter case, optionally followed
// by "+N" or "-N" ("info+2" is 2, "error-1" is 7). Any other text, the empty
// text included, gives WARN.
Level GetLogLevel(std::string_view text);

// The application logger: on standard error, JSON lines with `json`, else
// text lines through a GroupHandler; records below `level` dropped; with
// `src` each record carries its source position; the time is RFC 3339 to the
// second, or the empty text with `notime`. Colours only when standard output
// is a terminal.
common::log::Logger AppLogger(Level level, bool json, bool notime, bool src);
// The same on another output, with colours chosen by the caller (tests).
common::log::Logger AppLogger(common::log::SinkPtr sink, Level level, bool json, bool notime,
                              bool src, bool color);

// The "time" rewrite both loggers use: RFC 3339 to the second, or the empty
// text with `notime`; every other attribute is given back unchanged.
common::log::ReplaceAttrFn TimeRewrite(bool notime);

// Makes the group names of sub-loggers visible in text output: the wrapped
// handler is never told of a group; instead each record of a sub-logger gets
// one more attribute "group" with the names joined by "." outermost first.
class GroupHandler : public common::log::Handler {
 public:
  explicit GroupHandler(common::log::HandlerPtr handler, std::vector<std::string> groups = {})
      : handler_(std::move(handler)), groups_(std::move(groups)) {}

  bool Enabled(Level level) const override;
  common::log::HandlerPtr WithAttrs(const common::log::Attrs& attrs) override;
  common::log::HandlerPtr WithGroup(std::string_view name) override;
  common::Error Handle(const common::log::Record& record) override;

  const std::vector<std::string>& groups() const { return groups_; }

 private:
  const common::log::HandlerPtr handler_;
  const std::vector<std::string> groups_;
};

// What the request-log middleware knows of one finished request.
struct RequestLogEntry {
  std::string method;
  std::string path;         // the request target's path (and query)
  std::string proto;        // "HTTP/1.1"; may be empty
  std::string remote_addr;  // "[::1]:54321"
  std::string request_id;   // may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // request headers, in order
  int status = 0;
  uint64_t bytes = 0;  // body bytes written
  std::chrono::nanoseconds elapsed{0};
  // The answer's body; only its first 512 bytes are logged, and only for a
  // status of 400 or more.
  std::string body;
};

// The request logger. Each record: message "Response: <status> <class>"
// ("OK" below 300, "Redirect", "Client Error", "Server Error" from 500),
// "service": "orrery", then the groups "httpRequest" (method, path, proto,
// remoteIP, requestID, header) and "httpResponse" (status, bytes, elapsed in
// milliseconds, body). Authorization, Cookie and Set-Cookie values are "***".
// ERROR for a status of 500 or more, INFO otherwise.
class RequestLogger {
 public:
  RequestLogger() = default;
  explicit RequestLogger(common::log::Logger logger) : logger_(std::move(logger)) {}

  // Called once per finished request by the middleware.
  void LogRequest(const RequestLogEntry& entry) const;
  void operator()(const RequestLogEntry& entry) const { LogRequest(entry); }

  const common::log::Logger& logger() const { return logger_; }

 private:
  common::log::Logger logger_;
};

// "OK", "Redirect", "Client Error" or "Server Error".
const char* StatusClassText(int status);

// The request logger on standard output.
RequestLogger ChiLogger(Level level, bool json, bool notime);
// The same on another output (tests).
RequestLogger ChiLogger(common::log::SinkPtr sink, Level level, bool json, bool notime, bool color);

}  // namespace kavrin
