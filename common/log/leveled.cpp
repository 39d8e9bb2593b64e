/*
 * Leveled logging that writes "[IWE]mmdd hh:mm:ss.uuuuuu tid file:line] msg" lines to per-severity
 * files, standard error, or both. Every setting lives in State behind one mutex and is changed by
 * the setters or by the option values RegisterFlags installs. Write formats the line outside the
 * lock, then chooses the targets under it and opens files lazily through openFile. VEnabled tries
 * the atomic verbosity first, then a per-file cache keyed by the address of the file name. Each
 * cache entry is tagged with the vmodule generation, so SetVModule invalidates entries without
 * clearing the table.
 */
#include "common/log/leveled.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cli/flags.hpp"
#include "common/text/write_all.hpp"

namespace common::log::leveled {

namespace {

// Severities are the indices 0 to 2 into kNames; files and thresholds are indexed the same way.
constexpr int kSeverities = 3;
constexpr int kNeverToStderr = 3;  // "FATAL": no severity reaches it

const char* kNames[kSeverities] = {"INFO", "WARNING", "ERROR"};

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string withoutExtension(std::string s) {
  auto dot = s.rfind('.');
  auto slash = s.rfind('/');
  // A dot counts only after the last slash: "a/b.cpp" gives "a/b", while "dir.v2/file" is kept
  // whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.resize(dot);
  return s;
}

// A log line that cannot be written is lost; there is nowhere to report it.
void writeAll(int fd, std::string_view s) { (void)common::text::WriteAll(fd, s); }

std::tm localNow(long* micros) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  *micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

// "INFO", "warning", "2": a severity for -stderrthreshold; 3 (FATAL) turns
// the copies to standard error off.
int parseThreshold(std::string_view text, bool* ok) {
  // Case-insensitive, and accepts a name or its digit. On unknown text *ok is false and the 0
  // returned means nothing.
  std::string up;
  for (char c : text) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  *ok = true;
  if (up == "INFO" || up == "0") return 0;
  if (up == "WARNING" || up == "1") return 1;
  if (up == "ERROR" || up == "2") return 2;
  if (up == "FATAL" || up == "3") return 3;
  *ok = false;
  return 0;
}

}  // namespace

const char* SeverityName(Severity s) {
  int i = static_cast<int>(s);
  // Any value outside 0 to 2 gives "UNKNOWN".
  return i >= 0 && i < kSeverities ? kNames[i] : "UNKNOWN";
}

struct LeveledLogger::State {
  std::mutex mu;
  std::string program;
  bool to_stderr = false;
  bool also_to_stderr = false;
  // By default only errors are copied to standard error.
  int threshold = static_cast<int>(Severity::Error);
  std::string log_dir;
  std::string log_link;
  int stderr_fd = 2;
  int64_t buf_level = 0;  // accepted for compatibility; lines are never held back
  std::string vmodule_text;
  std::vector<std::pair<std::string, int>> vmodule;
  std::string backtrace_text;
  std::string backtrace_file;
  unsigned backtrace_line = 0;
  // -1 means not yet opened; files are opened on first use in openFile.
  std::array<int, kSeverities> fds{-1, -1, -1};
  std::array<std::string, kSeverities> paths;
  bool file_failed = false;  // told standard error once that files cannot be made
  // Owns the values passed to FlagSet::Var, so the pointers the flag set holds live as long as the
  // logger.
  std::vector<std::unique_ptr<cli::Value>> flag_values;

  // Opens the file of severity `s` on first use; false when it cannot be made.
  bool openFile(int s);
};

bool LeveledLogger::State::openFile(int s) {
  if (fds[s] >= 0) return true;
  // After one failure no later call tries again, for any severity, so the warning below appears at
  // most once.
  if (file_failed) return false;
  std::string dir = log_dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  char host[256] = "unknownhost";
  // One byte is held back and the terminator is forced, because a truncated name may have none.
  // The name is then cut at its first dot.
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "unknownhost");
  host[sizeof host - 1] = '\0';
  if (char* dot = std::strchr(host, '.')) *dot = '\0';
  std::string user = "unknownuser";
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) user = pw->pw_name;
  long us;
  std::tm tm = localNow(&us);
  // Example: "prog.host.user.log.WARNING.20240501-102030.4242".
  std::string name = fmt::format("{}.{}.{}.log.{}.{:04}{:02}{:02}-{:02}{:02}{:02}.{}", program, host, user,
                                 kNames[s], tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, ::getpid());
  // The temporary directory is shared: never follow or reuse a file that is
  // already there, take the next free name instead.
  std::string path;
  int fd = -1;
  int err = 0;
  // O_EXCL makes an existing name fail with EEXIST, and the loop then tries the next name: "name",
  // "name.1" and on up to "name.99". Any other error stops at once, and O_NOFOLLOW refuses a
  // symbolic link at the final component.
  for (int n = 0; n < 100 && fd < 0; ++n) {
    path = dir + "/" + name + (n == 0 ? "" : fmt::format(".{}", n));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) {
    file_failed = true;
    writeAll(stderr_fd, fmt::format("log: cannot create log file {}: {}; logging to standard error\n", path,
                                    std::strerror(err)));
    return false;
  }
  fds[s] = fd;
  paths[s] = path;
  writeAll(fd, fmt::format("Log file created at: {:04}/{:02}/{:02} {:02}:{:02}:{:02}\n"
                           "Running on machine: {}\n"
                           "Binary: {}\n"
                           "Log line format: [IWE]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n",
                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           host, program));
  // "<program>.<SEVERITY>" names the newest file; a failure here loses no line.
  std::string link_name = program + "." + kNames[s];
  // The link in the log directory points to the bare file name, so it resolves relative to that
  // directory. The link under log_link gets the full path as built.
  std::string base = baseName(path);
  std::string link = dir + "/" + link_name;
  ::unlink(link.c_str());
  (void)::symlink(base.c_str(), link.c_str());
  if (!log_link.empty()) {
    std::string other = log_link + "/" + link_name;
    ::unlink(other.c_str());
    (void)::symlink(path.c_str(), other.c_str());
  }
  return true;
}

LeveledLogger::LeveledLogger(std::string program)
    : st_(std::make_unique<State>()), file_levels_(std::make_unique<FileLevel[]>(kFileLevels)) {
  // readlink does not terminate the buffer, so only n bytes are used. On failure the name is
  // "program".
  if (program.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    program = n > 0 ? baseName(std::string_view(buf, static_cast<size_t>(n))) : "program";
  }
  st_->program = std::move(program);
}

LeveledLogger::~LeveledLogger() {
  // Only files that were opened are closed.
  for (int fd : st_->fds) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LeveledLogger::SetVModule(std::string_view list) {
  // The whole list is parsed before anything is stored, so any syntax error leaves the previous
  // settings in place. Each item is "pattern=N" with N from 0 to 1000000. An empty string is
  // returned on success.
  std::vector<std::pair<std::string, int>> parsed;
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;  // "a=1,,b=2" tolerates the empty item
    auto eq = item.find('=');
    // eq == 0 is an empty pattern.
    if (eq == std::string_view::npos || eq == 0) return "syntax error: expect comma-separated list of filename=N";
    auto n = cli::ParseBasePrefixedInt64(item.substr(eq + 1));
    if (!n || *n < 0 || *n > 1000000) return "syntax error: expect comma-separated list of filename=N";
    parsed.emplace_back(std::string(item.substr(0, eq)), static_cast<int>(*n));
  }
  std::lock_guard<std::mutex> g(st_->mu);
  st_->vmodule_text = std::string(list);
  st_->vmodule = std::move(parsed);
  // Bumping the generation under the mutex makes every cached per-file level stale.
  vmodule_generation_.fetch_add(1);
  has_vmodule_.store(!st_->vmodule.empty());
  return {};
}

std::string LeveledLogger::SetBacktraceAt(std::string_view location) {
  std::string file;
  unsigned line = 0;
  if (!location.empty()) {
    // The last colon splits the location, so the file part may contain colons. An empty location
    // clears the setting: the file is empty and the line is 0, so Write never matches.
    auto colon = location.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return "syntax error: expect file.cpp:234";
    auto n = cli::ParseBasePrefixedInt64(location.substr(colon + 1));
    if (!n || *n <= 0 || *n > 100000000) return "syntax error: expect file.cpp:234";
    file = std::string(location.substr(0, colon));
    line = static_cast<unsigned>(*n);
  }
  std::lock_guard<std::mutex> g(st_->mu);
  st_->backtrace_text = std::string(location);
  st_->backtrace_file = std::move(file);
  st_->backtrace_line = line;
  return {};
}

void LeveledLogger::SetLogToStderr(bool on) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->to_stderr = on;
}

void LeveledLogger::SetAlsoLogToStderr(bool on) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->also_to_stderr = on;
}

void LeveledLogger::SetStderrThreshold(Severity s) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->threshold = static_cast<int>(s);
}

void LeveledLogger::SetLogDir(std::string dir) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->log_dir = std::move(dir);
}

void LeveledLogger::SetLogLink(std::string dir) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->log_link = std::move(dir);
}

void LeveledLogger::SetStderrFd(int fd) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->stderr_fd = fd;
}

uint32_t LeveledLogger::matchVModule(const char* file, uint32_t* generation) const {
  // A pattern containing '/' is matched against the path without its extension; any other pattern
  // is matched against the base name. The first match wins. The result is N+1, leaving 0 for no
  // match: with "foo=2", "src/foo.cpp" gives 3.
  std::string path = withoutExtension(file);
  std::string base = baseName(path);
  std::lock_guard<std::mutex> g(st_->mu);
  // Read under the lock that SetVModule changes both under: the level found
  // belongs to this generation.
  *generation = vmodule_generation_.load();
  for (const auto& [pattern, v] : st_->vmodule) {
    const std::string& subject = pattern.find('/') != std::string::npos ? path : base;
    if (::fnmatch(pattern.c_str(), subject.c_str(), 0) == 0) return static_cast<uint32_t>(v) + 1;
  }
  return 0;
}

bool LeveledLogger::VEnabled(int level, const std::source_location& loc) const {
  // The global verbosity alone settles most calls; the per-file table is consulted only while some
  // vmodule is set.
  if (v_.load(std::memory_order_relaxed) >= level) return true;
  if (!has_vmodule_.load(std::memory_order_relaxed)) return false;
  const char* file = loc.file_name();
  const uint32_t generation = vmodule_generation_.load(std::memory_order_acquire);
  // Each slot's 64-bit word holds the generation in the high half and N+1 in the low half. With
  // foo=2, the stored 3 makes V(2) enabled and V(3) not.
  const auto enabled = [level](uint64_t kept) { return static_cast<uint32_t>(kept) > static_cast<uint32_t>(level); };
  const auto find = [&](FileLevel& slot) {
    uint32_t found_for = 0;
    const uint32_t l = matchVModule(file, &found_for);
    slot.level.store((uint64_t{found_for} << 32) | l, std::memory_order_release);
    return l > static_cast<uint32_t>(level);
  };
  // Open addressing on the name's address; slots are taken, never given back.
  size_t i = static_cast<size_t>((reinterpret_cast<uintptr_t>(file) >> 3) * 0x9E3779B97F4A7C15ULL >>
                                 (64 - kFileLevelBits));
  for (size_t probes = 0; probes < kFileLevels; ++probes, i = (i + 1) & (kFileLevels - 1)) {
    FileLevel& slot = file_levels_[i];
    const char* owner = slot.file.load(std::memory_order_acquire);
    if (owner == nullptr) {
      // If the claim is lost to the same file, the slot is used anyway; if it is lost to another
      // file, probing goes on.
      if (!slot.file.compare_exchange_strong(owner, file, std::memory_order_acq_rel)) {
        if (owner != file) continue;  // another file took it meanwhile
      }
      return find(slot);
    }
    if (owner != file) continue;
    const uint64_t kept = slot.level.load(std::memory_order_acquire);
    // A tag from an older generation means SetVModule ran since the slot was stored, so the level
    // is looked up again.
    if (kept >> 32 == generation) return enabled(kept);
    return find(slot);
  }
  // More files than slots: found every time.
  uint32_t unused;
  return matchVModule(file, &unused) > static_cast<uint32_t>(level);
}

void LeveledLogger::Write(Severity sev, const std::source_location& loc, std::string_view message) {
  int s = static_cast<int>(sev);
  // An out-of-range severity is logged as ERROR.
  if (s < 0 || s >= kSeverities) s = kSeverities - 1;
  long us;
  std::tm tm = localNow(&us);
  std::string file = baseName(loc.file_name());
  // Prefix: first letter of the severity, month, day, time with microseconds, kernel thread id
  // padded to 7, base name and line. Since the prefix is never empty, line.back() below is always
  // valid.
  std::string line = fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:7} {}:{}] ", kNames[s][0],
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us,
                                 static_cast<long>(::syscall(SYS_gettid)), file, loc.line());
  line.append(message);
  if (line.back() != '\n') line += '\n';

  // Holding the lock across every write keeps lines from different threads whole and in the same
  // order in each target, and opens each file only once.
  std::lock_guard<std::mutex> g(st_->mu);
  // The file is compared with the base name of the call site, so the location must name a base
  // name such as "handlers.cpp:42".
  if (!st_->backtrace_file.empty() && st_->backtrace_line == loc.line() && st_->backtrace_file == file) {
    std::array<void*, 64> frames{};
    int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    if (char** syms = ::backtrace_symbols(frames.data(), n)) {
      for (int i = 0; i < n; ++i) line += fmt::format("    {}\n", syms[i]);
      std::free(syms);
    }
  }
  // logtostderr skips the files entirely.
  if (st_->to_stderr) {
    writeAll(st_->stderr_fd, line);
    return;
  }
  // With the threshold at 3, no severity reaches standard error this way, since the highest
  // severity is 2.
  bool on_stderr = st_->also_to_stderr || s >= st_->threshold;
  if (on_stderr) writeAll(st_->stderr_fd, line);
  // The INFO file holds every line, WARNING warnings and errors, ERROR errors.
  for (int f = 0; f <= s; ++f) {
    if (st_->openFile(f)) {
      writeAll(st_->fds[f], line);
    } else if (!on_stderr) {
      writeAll(st_->stderr_fd, line);
      on_stderr = true;
    }
  }
}

void LeveledLogger::Flush() {
  std::lock_guard<std::mutex> g(st_->mu);
  for (int fd : st_->fds) {
    // Only files already opened are synced.
    if (fd >= 0) ::fdatasync(fd);
  }
}

std::vector<std::string> LeveledLogger::FilePaths() const {
  std::lock_guard<std::mutex> g(st_->mu);
  std::vector<std::string> out;
  for (const auto& p : st_->paths) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

namespace {

// Option values that write straight into the logger's settings.
class FuncValue : public cli::Value {
 public:
  FuncValue(std::function<common::Error(std::string_view)> set, std::function<std::string()> get,
            std::string type, bool is_bool = false)
      : set_(std::move(set)), get_(std::move(get)), type_(std::move(type)), is_bool_(is_bool) {}
  common::Error Set(std::string_view text) override { return set_(text); }
  std::string String() const override { return get_(); }
  std::string TypeName() const override { return type_; }
  bool IsBool() const override { return is_bool_; }

 private:
  std::function<common::Error(std::string_view)> set_;
  std::function<std::string()> get_;
  std::string type_;
  bool is_bool_;
};

}  // namespace

void LeveledLogger::RegisterFlags(cli::FlagSet& fs) {
  // The lambdas capture this and the raw State pointer, so the flag set must not set or read these
  // values after the logger is destroyed.
  State* st = st_.get();
  auto add = [&](std::string name, std::string usage, std::unique_ptr<cli::Value> v) {
    fs.Var(v.get(), std::move(name), std::move(usage));
    std::lock_guard<std::mutex> g(st->mu);
    st->flag_values.push_back(std::move(v));
  };
  // Runs a getter under the mutex, so reading a value never races a setter.
  auto locked = [st](auto fn) {
    std::lock_guard<std::mutex> g(st->mu);
    return fn();
  };
  // The pointer to member lets one factory serve both boolean settings. A parse failure returns
  // the error from ParseBool and leaves the field unchanged.
  auto boolSetting = [st, locked](bool State::*field) {
    return std::make_unique<FuncValue>(
        [st, field](std::string_view t) -> common::Error {
          auto b = cli::ParseBool(t);
          if (!b) return b.error();
          std::lock_guard<std::mutex> g(st->mu);
          st->*field = *b;
          return {};
        },
        [st, field, locked] { return locked([&] { return std::string(st->*field ? "true" : "false"); }); },
        "", true);
  };
  auto stringSetting = [st, locked](std::string State::*field) {
    return std::make_unique<FuncValue>(
        [st, field](std::string_view t) -> common::Error {
          std::lock_guard<std::mutex> g(st->mu);
          st->*field = std::string(t);
          return {};
        },
        [st, field, locked] { return locked([&] { return st->*field; }); }, "string");
  };

  add("v", "log level for V logs",
      std::make_unique<FuncValue>(
          [this](std::string_view t) -> common::Error {
            auto n = cli::ParseBasePrefixedInt64(t);
            if (!n) return n.error();
            // The range check runs before the narrowing cast, so a large value is refused rather
            // than wrapped.
            if (*n < INT32_MIN || *n > INT32_MAX) return common::Error::New("value out of range");
            SetVerbosity(static_cast<int>(*n));
            return {};
          },
          [this] { return std::to_string(Verbosity()); }, "value"));
  add("vmodule", "comma-separated list of pattern=N settings for file-filtered logging",
      std::make_unique<FuncValue>(
          [this](std::string_view t) -> common::Error {
            std::string e = SetVModule(t);
            return e.empty() ? common::Error() : common::Error::New(e);
          },
          [st, locked] { return locked([&] { return st->vmodule_text; }); }, "value"));
  add("log_backtrace_at", "when logging hits line file:N, emit a stack trace",
      std::make_unique<FuncValue>(
          [this](std::string_view t) -> common::Error {
            std::string e = SetBacktraceAt(t);
            return e.empty() ? common::Error() : common::Error::New(e);
          },
          [st, locked] { return locked([&] { return st->backtrace_text; }); }, "value"));
  add("logtostderr", "log to standard error instead of files", boolSetting(&State::to_stderr));
  add("alsologtostderr", "log to standard error as well as files", boolSetting(&State::also_to_stderr));
  add("stderrthreshold", "logs at or above this threshold go to stderr",
      std::make_unique<FuncValue>(
          [st](std::string_view t) -> common::Error {
            bool ok;
            int v = parseThreshold(t, &ok);
            if (!ok) return common::Error::New("must be one of INFO, WARNING, ERROR, FATAL");
            std::lock_guard<std::mutex> g(st->mu);
            st->threshold = v;
            return {};
          },
          [st, locked] {
            // A threshold of 3 or more reads back as FATAL.
            return locked([&] { return std::string(st->threshold >= kNeverToStderr ? "FATAL" : kNames[st->threshold]); });
          },
          "value"));
  add("log_dir", "If non-empty, write log files in this directory", stringSetting(&State::log_dir));
  add("log_link", "If non-empty, add symbolic links in this directory to the log files",
      stringSetting(&State::log_link));
  add("logbuflevel", "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer INFO only; ...)",
      std::make_unique<FuncValue>(
          [st](std::string_view t) -> common::Error {
            auto n = cli::ParseBasePrefixedInt64(t);
            if (!n) return n.error();
            std::lock_guard<std::mutex> g(st->mu);
            // The value is stored and reported, but nothing else reads it.
            st->buf_level = *n;
            return {};
          },
          [st, locked] { return locked([&] { return std::to_string(st->buf_level); }); }, "int"));
}

LeveledLogger& Global() {
  // Never destroyed: tasks may still log while the process exits.
  static LeveledLogger* logger = new LeveledLogger();
  return *logger;
}

}  // namespace common::log::leveled
