// What Tunkett writes on standard error before it reads anything.
#pragma once

#include <string>

namespace tunkett {

inline constexpr char kVersion[] = "1.1.0";

// The banner, the build-information block and the two line ends after it.
// `argv0` is the program's argument 0, or null when the command line is empty.
std::string Banner(const char* argv0);

}  // namespace tunkett
