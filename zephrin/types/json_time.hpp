// A point in time whose JSON form is UTC to the second in quotes,
// "2025-01-31T09:05:00Z": no fraction, no offset. Its encoder never fails.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/json/writer.hpp"

namespace zephrin::types {

struct JSONTime {
  std::chrono::system_clock::time_point t{};

  // "YYYY-MM-DDTHH:MM:SSZ"; a fraction of a second is dropped, not rounded.
  std::string Text() const {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    const time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    ::gmtime_r(&tt, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  void WriteJSON(common::json::Writer& w) const { w.String(Text()); }
};

}  // namespace zephrin::types
