/*
 * Builds the application logger and the HTTP request logger over common::log handlers. Both use
 * TimeRewrite, which either blanks the "time" attribute or renders a Time value as RFC 3339 text.
 * For text output the application logger wraps the handler in GroupHandler. GroupHandler keeps
 * group names to itself and adds them to each record as one dotted "group" attribute, so keys stay
 * unqualified. RequestLogger writes one record per response, with "httpRequest" and "httpResponse"
 * groups.
 */
#include "kavrin/logging/logging.hpp"

#include <strings.h>

#include <cstring>

#include <algorithm>

#include "common/log/format.hpp"

namespace kavrin {

namespace log = common::log;

Level GetLogLevel(std::string_view text) {
  auto level = log::ParseLevel(text);
  // A text that fails to parse, the empty text included, falls back to the warn level.
  return level ? *level : log::LevelWarn;
}

log::ReplaceAttrFn TimeRewrite(bool notime) {
  return [notime](const std::vector<std::string>&, log::Attr a) {
    if (a.key != "time") return a;
    // With notime the attribute is kept but its value is replaced by an empty string.
    if (notime) return log::Attr("time", "");
    if (a.value.kind() == log::Value::Kind::Time) return log::Attr("time", log::FormatRFC3339(a.value.AsTime()));
    return a;
  };
}

log::Logger AppLogger(log::SinkPtr sink, Level level, bool json, bool notime, bool src, bool color) {
  log::HandlerOptions opts;
  opts.level = level;
  opts.add_source = src;
  opts.replace_attr = TimeRewrite(notime);
  if (json) {
    // JSON shows groups as nested objects, so no "group" attribute is needed.
    return log::Logger(log::NewJSONHandler(std::move(sink), std::move(opts)));
  }
  // Colour is set only on the text path; the JSON handler gets the options without it.
  opts.color = color;
  return log::Logger(std::make_shared<GroupHandler>(log::NewTextHandler(std::move(sink), std::move(opts))));
}

log::Logger AppLogger(Level level, bool json, bool notime, bool src) {
  // The log goes to standard error, but whether a person is watching is
  // judged by standard output, as the service's journal set-up expects.
  return AppLogger(log::FdSink(2), level, json, notime, src, log::StdoutIsTerminal());
}

bool GroupHandler::Enabled(Level level) const { return handler_->Enabled(level); }

log::HandlerPtr GroupHandler::WithAttrs(const log::Attrs& attrs) {
  return std::make_shared<GroupHandler>(handler_->WithAttrs(attrs), groups_);
}

log::HandlerPtr GroupHandler::WithGroup(std::string_view name) {
  // An empty name adds no level and returns this same handler.
  if (name.empty()) return shared_from_this();
  // The wrapped handler is not told: attributes stay unqualified.
  std::vector<std::string> groups = groups_;
  groups.emplace_back(name);
  // The new handler shares handler_ and extends a copy of the list, so the parent's groups stay
  // unchanged.
  return std::make_shared<GroupHandler>(handler_, std::move(groups));
}

common::Error GroupHandler::Handle(const log::Record& record) {
  if (groups_.empty()) return handler_->Handle(record);
  std::string joined;
  // Groups {"a", "b"} give "a.b".
  for (const auto& g : groups_) {
    if (!joined.empty()) joined += '.';
    joined += g;
  }
  // The caller's record is copied rather than modified, and the group goes last among the
  // attributes.
  log::Record copy = record;
  copy.attrs.emplace_back("group", std::move(joined));
  return handler_->Handle(copy);
}

const char* StatusClassText(int status) {
  // For example, 204 gives "OK", 302 "Redirect", 404 "Client Error" and 503 "Server Error";
  // anything below 300, 1xx included, counts as "OK".
  if (status < 300) return "OK";
  if (status < 400) return "Redirect";
  if (status < 500) return "Client Error";
  return "Server Error";
}

namespace {

constexpr size_t kBodyLimit = 512;

bool masked(std::string_view name) {
  for (const char* secret : {"Authorization", "Cookie", "Set-Cookie"}) {
    // The match is on the whole name, case-insensitive: "cookie" is masked, but "Cookies" is not.
    if (name.size() == std::strlen(secret) && ::strncasecmp(name.data(), secret, name.size()) == 0) return true;
  }
  return false;
}

}  // namespace

void RequestLogger::LogRequest(const RequestLogEntry& e) const {
  // A 5xx status logs at error and all others at info; when that level is filtered out, no
  // attributes are built.
  const Level level = e.status >= 500 ? log::LevelError : log::LevelInfo;
  if (!logger_.Enabled(level)) return;
  log::Attrs headers;
  headers.reserve(e.headers.size());
  for (const auto& [name, value] : e.headers) {
    // Credentials never reach the log.
    headers.emplace_back(name, masked(name) ? std::string("***") : value);
  }
  log::Attrs request = {{"method", e.method}, {"path", e.path}};
  if (!e.proto.empty()) request.emplace_back("proto", e.proto);
  request.emplace_back("remoteIP", e.remote_addr);
  if (!e.request_id.empty()) request.emplace_back("requestID", e.request_id);
  request.push_back(log::Group("header", std::move(headers)));

  log::Attrs response = {
      {"status", e.status},
      {"bytes", e.bytes},
      {"elapsed", std::chrono::duration<double, std::milli>(e.elapsed).count()},
  };
  // The body is logged only for statuses of 400 and above, cut to its first 512 bytes.
  if (e.status >= 400 && !e.body.empty()) {
    response.emplace_back("body", e.body.substr(0, std::min(e.body.size(), kBodyLimit)));
  }
  logger_.Log(level, fmt::format("Response: {} {}", e.status, StatusClassText(e.status)),
              {log::Group("httpRequest", std::move(request)), log::Group("httpResponse", std::move(response))});
}

RequestLogger ChiLogger(log::SinkPtr sink, Level level, bool json, bool notime, bool color) {
  log::HandlerOptions opts;
  opts.level = level;
  opts.replace_attr = TimeRewrite(notime);
  opts.color = color && !json;
  log::HandlerPtr h = json ? log::NewJSONHandler(std::move(sink), std::move(opts))
                           : log::NewTextHandler(std::move(sink), std::move(opts));
  return RequestLogger(log::Logger(h).With({{"service", "orrery"}}));
}

RequestLogger ChiLogger(Level level, bool json, bool notime) {
  // Request lines go to standard output (descriptor 1), and colour depends on whether that is a
  // terminal.
  return ChiLogger(log::FdSink(1), level, json, notime, log::StdoutIsTerminal());
}

}  // namespace kavrin
