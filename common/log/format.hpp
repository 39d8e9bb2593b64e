// Text forms shared by the log handlers and by callers that write the same
// forms themselves (Zephrin's "%v" of a duration, "%q" of a text).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/core/quote.hpp"
#include "common/log/log.hpp"
#include "common/text/duration_text.hpp"

namespace common::log {

// Whether a key=value line must quote the text: empty, blanks, '=', '"',
// control characters, invalid UTF-8 or runes that are not printable. The
// quoted form itself is common::Quote.
bool NeedsQuoting(std::string_view s);

// "0s", "1.5s", "1m0s", "2h3m4.005s", "12.5ms", "3µs", "42ns": the one
// duration text of the tree, by the name the log handlers know it.
inline std::string DurationString(std::chrono::nanoseconds d) { return common::text::FormatDuration(d); }

// RFC 3339 in local time to the second: "2024-05-01T10:20:30+02:00", "...Z" in UTC.
std::string FormatRFC3339(TimePoint t);
// The same with milliseconds: "2024-05-01T10:20:30.123+02:00".
std::string FormatRFC3339Milli(TimePoint t);
// The same with the fractional second, trailing zeros dropped.
std::string FormatRFC3339Nano(TimePoint t);
// Local "2006/01/02 15:04:05".
std::string FormatDateTime(TimePoint t);

}  // namespace common::log
