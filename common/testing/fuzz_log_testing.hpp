// For fuzz targets whose decoders log what they refuse: the loggers keep
// formatting every record (the formatting of outside text is part of what
// is fuzzed) but the lines are dropped, so that a run of millions of inputs
// is not slowed down by standard error.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string_view>

#include "common/log/handlers.hpp"
#include "common/log/leveled.hpp"
#include "common/log/log.hpp"

namespace common::testing {

class DropSink final : public common::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// A logger at `level` that formats its records and drops them.
inline common::log::Logger DroppingLogger(common::log::Level level = common::log::LevelDebug) {
  common::log::HandlerOptions o;
  o.level = level;
  return common::log::Logger(common::log::NewTextHandler(std::make_shared<DropSink>(), o));
}

// Makes DroppingLogger() the process-wide default logger, and sends the
// leveled logger's lines (Zephrin's) to /dev/null instead of log files.
// Done once per process: a target calls it at the top of every input.
inline void DropDefaultLogs() {
  static const bool done = [] {
    common::log::SetDefault(DroppingLogger());
    auto& leveled = common::log::leveled::Global();
    leveled.SetLogToStderr(true);
    leveled.SetStderrFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return true;
  }();
  (void)done;
}

}  // namespace common::testing
