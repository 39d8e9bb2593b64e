// Tunkett: switches IPv6 off on the lab's link interfaces. An outside party
// feeds interface names on standard input, one per line; every name of the
// link-interface pattern gets "1\n" in its procfs "disable_ipv6".
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <vector>

#include "common/log/log.hpp"
#include "common/text/write_all.hpp"
#include "tunkett/banner.hpp"
#include "tunkett/line_reader.hpp"
#include "tunkett/setting.hpp"

namespace {

// Standard error may be closed or a full pipe; the banner is then lost, which
// must not keep the flags from being written.
void writeStderr(std::string_view text) { (void)common::text::WriteAll(STDERR_FILENO, text); }

}  // namespace

int main(int argc, char** argv) {
  // The table (and its pattern) is built before anything else, so a broken
  // pattern would stop the program before it touched any interface.
  const std::vector<tunkett::setting> settings = tunkett::DefaultSettings();

  // A reader of standard error that went away must not kill the run.
  std::signal(SIGPIPE, SIG_IGN);

  writeStderr(tunkett::Banner(argc > 0 ? argv[0] : nullptr));

  const common::log::Logger log;
  tunkett::LineReader input(STDIN_FILENO, "/dev/stdin");
  for (;;) {
    auto line = input.Next();
    if (!line.ok()) {
      log.Error("failed to read stdin", {{"err", line.error()}});
      return 1;
    }
    if (!line->has_value()) return 0;
    const std::string& name = **line;
    for (const auto& s : settings) {
      if (auto err = s.apply(name)) log.Error("failed to apply setting", {{"device", name}, {"err", err}});
    }
  }
}
