// Logs one WARN line through the application logger, for the test that
// checks when colours are used: it runs this program with its standard output
// on a terminal, a pipe or /dev/null.
#include "kavrin/logging/logging.hpp"

int main() {
  kavrin::AppLogger(common::log::LevelInfo, false, true, false).Warn("coloured?", {{"k", "v"}});
  return 0;
}
