// Linked into the unit-test programs: their log lines go to standard error
// (where the test runner keeps them) instead of log files in /tmp.
#include "common/log/leveled.hpp"

namespace {
const bool kLogToStderr = [] {
  common::log::leveled::Global().SetLogToStderr(true);
  return true;
}();
}  // namespace
