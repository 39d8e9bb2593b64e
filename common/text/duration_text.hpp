// The text of a duration with unit letters, the form the programs have
// always logged and answered: the largest units first, the fraction without
// trailing zeros.
#pragma once

#include <chrono>
#include <string>

namespace common::text {

// "0s", "42ns", "1.5µs", "70.417µs", "1.5ms", "12.5s", "1m0s",
// "2h3m4.005s", "-1.5ms". Below a second one unit with a fraction
// (ns, µs, ms); from a second up hours, minutes and seconds.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace common::text
