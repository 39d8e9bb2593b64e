// The plain logger: one line on standard error, prefixed with the local date
// and time, "2006/01/02 15:04:05 Received shutdown signal, stopping server...".
// For notices and fatal start-up lines that must not depend on any logger set-up.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace common::log::plain {

// Writes "<date> <time> <text>\n" in one write (a trailing newline of `text`
// is not doubled).
void Print(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Print, then end the process with status 1.
[[noreturn]] void Fatal(std::string_view text);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Where the lines go; standard error (2) by default. Not owned.
void SetOutputFd(int fd);

}  // namespace common::log::plain
