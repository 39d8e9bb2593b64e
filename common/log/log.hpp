// Structured logging: a record is a time, a level, a message and key/value
// attributes; a Handler decides whether and how records are written; a Logger
// is a cheap value that carries a handler.
//
//   log.Info("basedir", {{"dir", base}});
//   log.Error("can't chdir", {{"basedir", b}, {"err", err}});
//   auto reap = log.WithGroup("reap");
//   auto node = log.With({{"id", id}});
//
// Handlers for text lines, JSON lines and the classic "date time LEVEL msg
// k=v" form are in common/log/handlers.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/core/error.hpp"

namespace common::log {

// Levels are plain numbers; the named ones are 4 apart so that in-between
// levels have room ("INFO+2", "DEBUG-1").
using Level = int;
inline constexpr Level LevelTrace = -8;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

// Names of levels that the four base names do not cover.
inline const std::map<Level, std::string> LevelNames = {{LevelTrace, "TRACE"}};

// "DEBUG", "INFO", "WARN", "ERROR", the LevelNames entries (-8 is "TRACE"), and the nearest lower
// name with the distance for the others: 2 is "INFO+2", -5 is "DEBUG-1".
std::string LevelString(Level level);
// The inverse of LevelString for the four names DEBUG, INFO, WARN, ERROR in
// any letter case, optionally followed by a signed decimal offset: "warn",
// "Info+2", "ERROR-1". Anything else is an error.
common::Result<Level> ParseLevel(std::string_view text);

using TimePoint = std::chrono::system_clock::time_point;

class Attr;
using Attrs = std::vector<Attr>;

// An attribute value: text, signed or unsigned integer, real number, boolean,
// duration, point in time, or a group of attributes. An Error becomes its
// message text.
class Value {
 public:
  enum class Kind { String, Int64, Uint64, Double, Bool, Duration, Time, Group };

  Value() : v_(std::string()) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT: implicit on purpose
  Value(std::string s) : v_(std::move(s)) {}             // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  Value(const std::filesystem::path& p) : v_(p.string()) {}  // NOLINT
  Value(bool b) : v_(b) {}                               // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  template <typename T>
    requires std::is_floating_point_v<T>
  Value(T d) : v_(static_cast<double>(d)) {}  // NOLINT
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <typename D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)  // NOLINT
      : v_(std::chrono::time_point_cast<TimePoint::duration>(t)) {}
  // The error's message; "<nil>" for no error.
  Value(const common::Error& e);  // NOLINT

  static Value Group(Attrs attrs);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& AsString() const { return std::get<0>(v_); }
  int64_t AsInt64() const { return std::get<1>(v_); }
  uint64_t AsUint64() const { return std::get<2>(v_); }
  double AsDouble() const { return std::get<3>(v_); }
  bool AsBool() const { return std::get<4>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<5>(v_); }
  TimePoint AsTime() const { return std::get<6>(v_); }
  const Attrs& AsGroup() const;

  // The value as text lines show it, unquoted: texts as they are, durations
  // as "1.5s"/"1m0s", times in RFC 3339 with milliseconds, groups as "[k=v ...]".
  std::string ToText() const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, TimePoint,
               std::shared_ptr<const Attrs>>
      v_;
};

class Attr {
 public:
  Attr() = default;
  Attr(std::string key, Value value) : key(std::move(key)), value(std::move(value)) {}
  // An attribute with no key and no value, which handlers leave out.
  bool empty() const { return key.empty() && value.kind() == Value::Kind::String && value.AsString().empty(); }

  std::string key;
  Value value;
};

// A group attribute: its members nest under `key` (JSON: an object; text:
// keys "key.member"). A group with an empty key puts its members inline.
inline Attr Group(std::string key, Attrs attrs) { return Attr(std::move(key), Value::Group(std::move(attrs))); }

struct Record {
  TimePoint time{};  // the zero time is left out by the handlers
  Level level = LevelInfo;
  std::string message;
  Attrs attrs;
  std::source_location source{};  // where the record was logged
};

class Handler;
using HandlerPtr = std::shared_ptr<Handler>;

// Decides whether and how records are written. Handlers are immutable after
// construction: WithAttrs and WithGroup give new handlers, so one handler may
// be shared by any number of tasks.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  // Whether records of this level are written.
  virtual bool Enabled(Level level) const = 0;
  // A handler that adds `attrs` to every record (inside the groups opened so far).
  virtual HandlerPtr WithAttrs(const Attrs& attrs) = 0;
  // A handler for a sub-logger of group `name`; the empty name gives this handler.
  virtual HandlerPtr WithGroup(std::string_view name) = 0;
  // Writes the record (Enabled has been asked already).
  virtual common::Error Handle(const Record& record) = 0;
};

// A value type around a shared handler. A default-constructed Logger writes
// through the process-wide default logger.
class Logger {
 public:
  Logger() = default;
  explicit Logger(HandlerPtr handler) : handler_(std::move(handler)) {}

  Logger With(const Attrs& attrs) const;
  Logger WithGroup(std::string_view name) const;
  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, Attrs attrs = {},
           std::source_location loc = std::source_location::current()) const;
  void Trace(std::string_view msg, Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(LevelTrace, msg, std::move(attrs), loc);
  }
  void Debug(std::string_view msg, Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(LevelDebug, msg, std::move(attrs), loc);
  }
  void Info(std::string_view msg, Attrs attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(LevelInfo, msg, std::move(attrs), loc);
  }
  void Warn(std::string_view msg, Attrs attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(LevelWarn, msg, std::move(attrs), loc);
  }
  void Error(std::string_view msg, Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(LevelError, msg, std::move(attrs), loc);
  }

  // The handler; the default logger's for a default-constructed Logger.
  HandlerPtr handler() const;

 private:
  HandlerPtr handler_;
};

// The process-wide default logger for shared code: the classic form
// ("2006/01/02 15:04:05 INFO msg k=v") on standard error from INFO up.
Logger Default();
void SetDefault(Logger logger);

// A record at LevelTrace through the default logger (which, at INFO, drops it).
void Trace(std::string_view msg, Attrs attrs = {},
           std::source_location loc = std::source_location::current());

}  // namespace common::log
