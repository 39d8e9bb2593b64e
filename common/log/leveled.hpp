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

  // Whether V(level) lines at `loc` are written. With a vmodule list this
  // takes no lock and matches no pattern: each source file's level is found
  // once per vmodule setting and kept in a table without locks.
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
  // One source file's vmodule level: `file` is the address of its name as
  // std::source_location gives it (one per file and translation unit),
  // `level` the vmodule setting it was found for (upper 32 bits) and the
  // level plus one, 0 when no pattern matches (lower 32 bits).
  struct FileLevel {
    std::atomic<const char*> file{nullptr};
    std::atomic<uint64_t> level{0};
  };
  static constexpr int kFileLevelBits = 10;
  static constexpr size_t kFileLevels = size_t{1} << kFileLevelBits;
  // The vmodule level of `file` under setting `generation`, found by
  // matching the patterns: the level plus one, 0 when none matches.
  uint32_t matchVModule(const char* file, uint32_t* generation) const;

  std::unique_ptr<State> st_;
  std::atomic<int> v_{0};
  std::atomic<bool> has_vmodule_{false};
  // Raised by every SetVModule: levels kept for an older setting are found again.
  std::atomic<uint32_t> vmodule_generation_{1};
  std::unique_ptr<FileLevel[]> file_levels_;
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
