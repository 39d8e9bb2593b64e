/*
 * Implements level names and level parsing, the text form of attribute values, and the
 * process-wide default handler. A Logger without its own handler looks up the default on each call
 * under default_mu, so SetDefault reaches existing default Loggers from their next call onward.
 * Log asks the handler's Enabled before it builds a Record with the current time and the call
 * site.
 */
#include "common/log/log.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>

#include "common/log/format.hpp"
#include "common/log/handlers.hpp"

namespace common::log {

std::string LevelString(Level level) {
  if (auto it = LevelNames.find(level); it != LevelNames.end()) return it->second;
  // Offset 0 gives the bare name; otherwise the signed distance is appended. For example, 9 gives
  // "ERROR+1" and -10, which has no LevelNames entry, gives "DEBUG-6".
  auto named = [](const char* base, int off) {
    return off == 0 ? std::string(base) : fmt::format("{}{:+d}", base, off);
  };
  if (level < LevelInfo) return named("DEBUG", level - LevelDebug);
  if (level < LevelWarn) return named("INFO", level - LevelInfo);
  if (level < LevelError) return named("WARN", level - LevelWarn);
  return named("ERROR", level - LevelError);
}

common::Result<Level> ParseLevel(std::string_view text) {
  std::string_view name = text;
  int64_t offset = 0;
  auto invalid = [&text] {
    return common::Error::New(fmt::format("slog: level string {}: invalid offset", Quote(text)));
  };
  // The first '+' or '-' splits the name from the offset. The digit check refuses "INFO+" and
  // "INFO+-1". from_chars must consume every character, so "INFO+2x" fails, and a number too large
  // for int fails as well.
  if (auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i + 1);
    if (num.empty() || !std::isdigit(static_cast<unsigned char>(num[0]))) return invalid();
    int v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size()) return invalid();
    // The offset is kept as int64_t, so base plus offset cannot overflow before the range check.
    // For example, "ERROR+2147483647" gives 2147483655, which is above the int maximum and
    // therefore an invalid offset.
    offset = text[i] == '-' ? -int64_t(v) : int64_t(v);
  }
  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Level base;
  if (upper == "DEBUG") {
    base = LevelDebug;
  } else if (upper == "INFO") {
    base = LevelInfo;
  } else if (upper == "WARN") {
    base = LevelWarn;
  } else if (upper == "ERROR") {
    base = LevelError;
  } else {
    return common::Error::New(fmt::format("slog: level string {}: unknown name", Quote(text)));
  }
  int64_t level = int64_t(base) + offset;
  if (level < std::numeric_limits<Level>::min() || level > std::numeric_limits<Level>::max()) return invalid();
  return static_cast<Level>(level);
}

Value::Value(const common::Error& e) : v_(e ? e.Message() : std::string("<nil>")) {}

Value Value::Group(Attrs attrs) {
  Value v;
  v.v_ = std::make_shared<const Attrs>(std::move(attrs));
  return v;
}

const Attrs& Value::AsGroup() const {
  static const Attrs empty;
  // Index 7 is the shared_ptr<const Attrs> alternative; for any other kind, std::get throws
  // std::bad_variant_access.
  const auto& p = std::get<7>(v_);
  return p ? *p : empty;
}

std::string Value::ToText() const {
  // kind() casts the variant index, so Kind's order must match the variant's alternatives.
  switch (kind()) {
    case Kind::String: return AsString();
    case Kind::Int64: return std::to_string(AsInt64());
    case Kind::Uint64: return std::to_string(AsUint64());
    case Kind::Double: return fmt::format("{}", AsDouble());
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Duration: return DurationString(AsDuration());
    case Kind::Time: return FormatRFC3339Milli(AsTime());
    case Kind::Group: {
      std::string out = "[";
      for (const auto& a : AsGroup()) {
        // A space goes before every member except the first, while out is still "["; for example,
        // a=1 and b=x give "[a=1 b=x]", and nested groups recurse.
        if (out.size() > 1) out += ' ';
        out += a.key + "=" + a.value.ToText();
      }
      return out + "]";
    }
  }
  return {};
}

namespace {

// default_mu guards the pointer that defaultHandler returns. That handler is created on first use:
// the classic form on descriptor 2.
std::mutex default_mu;
HandlerPtr& defaultHandler() {
  static HandlerPtr h = NewClassicHandler(FdSink(2), HandlerOptions{});
  return h;
}

}  // namespace

Logger Default() {
  std::lock_guard<std::mutex> g(default_mu);
  return Logger(defaultHandler());
}

void SetDefault(Logger logger) {
  // The handler is taken before locking because handler() itself locks default_mu for a default
  // Logger, and std::mutex is not recursive.
  HandlerPtr h = logger.handler();
  std::lock_guard<std::mutex> g(default_mu);
  defaultHandler() = std::move(h);
}

HandlerPtr Logger::handler() const {
  if (handler_) return handler_;
  std::lock_guard<std::mutex> g(default_mu);
  return defaultHandler();
}

Logger Logger::With(const Attrs& attrs) const {
  // Empty attributes reuse the handler without asking WithAttrs.
  if (attrs.empty()) return Logger(handler());
  return Logger(handler()->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  return Logger(handler()->WithGroup(name));
}

bool Logger::Enabled(Level level) const { return handler()->Enabled(level); }

void Logger::Log(Level level, std::string_view msg, Attrs attrs, std::source_location loc) const {
  // The handler is fetched once, so Enabled and Handle use the same one even if SetDefault runs in
  // between.
  HandlerPtr h = handler();
  if (!h->Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  r.source = loc;
  // A handler's failure has nowhere to go: logging never fails the caller.
  (void)h->Handle(r);
}

void Trace(std::string_view msg, Attrs attrs, std::source_location loc) {
  Default().Log(LevelTrace, msg, std::move(attrs), loc);
}

}  // namespace common::log
