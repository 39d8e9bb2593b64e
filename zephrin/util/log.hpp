// Zephrin's own log lines go through the process's leveled logger (INFO,
// WARNING, ERROR; an INFO line may carry a verbosity 1 to 5 and is written
// only when the logger's `v` option, or its `vmodule` entry for the file, is
// at least that). ZLOG_V tests the verbosity before it formats anything, so
// the per-frame lines of the frame path cost one check when they are off.
#pragma once

#include "common/log/leveled.hpp"

#define ZLOG_INFO(...) ::common::log::leveled::Infof(__VA_ARGS__)
#define ZLOG_WARNING(...) ::common::log::leveled::Warningf(__VA_ARGS__)
#define ZLOG_ERROR(...) ::common::log::leveled::Errorf(__VA_ARGS__)
#define ZLOG_V(level, ...)                                             \
  do {                                                                 \
    if (auto zlog_v_ = ::common::log::leveled::V(level)) zlog_v_.Infof(__VA_ARGS__); \
  } while (0)
