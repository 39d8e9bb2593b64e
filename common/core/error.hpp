// Errors are values: every operation that can fail returns an Error (or a
// Result<T>) instead of throwing. An Error carries its text, a kind that the
// few callers who must tell failures apart can test, and the error it wraps.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common {

enum class ErrorKind {
  None,              // no error
  Generic,           // any failure that callers do not tell apart
  NotFound,          // the peer (the Docker engine, a registry, a table) does not know the thing
  Cancelled,         // the context was cancelled: "context canceled"
  DeadlineExceeded,  // the context's deadline passed: "context deadline exceeded"
  Closed,            // the connection or queue was closed
  Timeout,           // an operation's own time limit ran out
};

class Error {
 public:
  Error() = default;  // no error

  static Error New(std::string message, ErrorKind kind = ErrorKind::Generic) {
    Error e;
    e.kind_ = kind == ErrorKind::None ? ErrorKind::Generic : kind;
    e.message_ = std::move(message);
    return e;
  }

  // A new error whose text is `message` and which wraps `cause`: it keeps the
  // cause's kind, so a not-found error stays not-found through every layer
  // that adds its context ("error inspecting container: %w").
  static Error Wrap(const Error& cause, std::string message) {
    Error e;
    e.kind_ = cause.kind_ == ErrorKind::None ? ErrorKind::Generic : cause.kind_;
    e.message_ = std::move(message);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  explicit operator bool() const { return kind_ != ErrorKind::None; }
  bool Is(ErrorKind k) const { return kind_ == k; }
  ErrorKind Kind() const { return kind_; }
  const std::string& Message() const { return message_; }
  // The wrapped error, or none.
  const Error* Cause() const { return cause_.get(); }

 private:
  ErrorKind kind_ = ErrorKind::None;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Errorf("can't chdir %s", dir): a generic error with a formatted text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(err, "error creating exec instance: {}", err.Message()) keeps err's kind.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
