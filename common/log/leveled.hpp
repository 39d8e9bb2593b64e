// The leveled logger: severities INFO, WARNING and ERROR, and verbosity
// levels for INFO lines that are written only when the `v` option is at least
// that level.
//
//   common::log::leveled::RegisterFlags(fs);      // before fs.Parse
//   using namespace common::log::leveled;
//   Infof("Webserver URL for events: {}", url);
//   Warningf("Continuing without database - all nodes will use default coordinates (0,0)");
//   if (auto v = V(2)) v.Infof("frame from {}", mac);
//   V(3).Infof("poll {}", node);                  // formatted only when enabled
//
// Where lines go (the usual options of such loggers):
//   -logtostderr      every line to standard error only, no files;
//   otherwise         files in -log_dir (the temporary directory when empty),
//                     one per severity: "<prog>.<host>.<user>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>",
//                     the INFO file holding every line, WARNING the warnings
//                     and errors, ERROR the errors; a symbolic link
//                     "<prog>.<SEVERITY>" beside them (and in -log_link when set)
//                     names the newest;
//   -alsologtostderr  every line to standard error as well;
//   -stderrthreshold  lines at or above it to standard error as well (ERROR).
// A log file that cannot be created does not end the program: its lines go to
// standard error, after one line saying why.
//
// Line form: "Lmmdd hh:mm:ss.uuuuuu threadid file:line] message", L being
// I, W or E.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace common::cli {
class FlagSet;
}

namespace common::log::leveled {

enum class Severity : int { Info = 0, Warning = 1, Error = 2 };
// "INFO", "WARNING", "ERROR".
const char* SeverityName(Severity s);

// A format string that also records where it was written.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s,  // NOLINT: implicit on purpose
                     std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

class LeveledLogger;

// The result of V(n): true when lines of verbosity n are written.
class Verbose {
 public:
  Verbose(LeveledLogger* logger, bool on, std::source_location loc)
      : logger_(logger), on_(on), loc_(loc) {}
  explicit operator bool() const { return on_; }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const;

 private:
  LeveledLogger* logger_;
  bool on_;
  std::source_location loc_;
};

class LeveledLogger {
 public:
  // `program` names the log files; empty: the base name of /proc/self/exe.
  explicit LeveledLogger(std::string program = {});
  ~LeveledLogger();
  LeveledLogger(const LeveledLogger&) = delete;
  LeveledLogger& operator=(const LeveledLogger&) = delete;

  // Registers v, vmodule, log_backtrace_at, logtostderr, alsologtostderr,
  // stderrthreshold, log_dir, log_link and logbuflevel, bound to this logger.
  // The logger must outlive the FlagSet's parsing.
  void RegisterFlags(common::cli::FlagSet& fs);

  // Settings, also set through the options.
  void SetVerbosity(int v) { v_.store(v); }
  int Verbosity() const { return v_.load(); }
  // "pattern=N,..." with shell patterns matched against the source file's
  // base name without its extension (or the whole path when the pattern has
  // a "/"). Error text on a malformed list; the old setting then stays.
  std::string SetVModule(std::string_view list);
  std::string SetBacktraceAt(std::string_view location);  // "file.cpp:123" or empty
  void SetLogToStderr(bool on);
  void SetAlsoLogToStderr(bool on);
  void SetStderrThreshold(Severity s);
  void SetLogDir(std::string dir);
  void SetLogLink(std::string dir);
  // Standard error's descriptor (tests give a pipe); not owned.
  void SetStderrFd(int fd);

  // Whether V(level) lines at `loc` are written.
  bool VEnabled(int level, const std::source_location& loc) const;
  Verbose V(int level, std::source_location loc = std::source_location::current()) {
    return Verbose(this, VEnabled(level, loc), loc);
  }

  // Writes one line of the severity.
  void Write(Severity s, const std::source_location& loc, std::string_view message);

  template <typename... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Severity::Info, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warningf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Severity::Warning, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Severity::Error, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }

  // Lines are written as they come (no buffering); Flush syncs open files.
  void Flush();
  // The paths of the log files created so far, INFO first.
  std::vector<std::string> FilePaths() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
  std::atomic<int> v_{0};
  std::atomic<bool> has_vmodule_{false};
};

template <typename... Args>
void Verbose::Infof(fmt::format_string<Args...> f, Args&&... args) const {
  if (!on_) return;
  logger_->Write(Severity::Info, loc_, fmt::format(f, std::forward<Args>(args)...));
}

// The process's leveled logger.
LeveledLogger& Global();

inline void RegisterFlags(common::cli::FlagSet& fs) { Global().RegisterFlags(fs); }

inline Verbose V(int level, std::source_location loc = std::source_location::current()) {
  return Global().V(level, loc);
}
template <typename... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Global().Write(Severity::Info, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Warningf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Global().Write(Severity::Warning, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Global().Write(Severity::Error, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
inline void Flush() { Global().Flush(); }

}  // namespace common::log::leveled
