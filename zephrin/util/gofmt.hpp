// The quoted-text form ("%q") of Zephrin's error texts and log lines.
// Durations in log lines use common::http::FormatDuration.
#pragma once

#include <string>
#include <string_view>

namespace zephrin::util {

// "fooBar" -> "\"fooBar\""; quotes, backslashes and non-printable
// characters are escaped (\n, \t, \x00, \u2028); bytes that are not valid
// UTF-8 become \x escapes.
std::string Quote(std::string_view s);

}  // namespace zephrin::util
