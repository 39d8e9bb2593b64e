#include "tunkett/banner.hpp"

#include <fmt/format.h>

#include <string_view>

#include "tunkett/build_info.hpp"

namespace tunkett {
namespace {

// The last element of a path: "/usr/sbin/tunkett" and "tunkett/" give
// "tunkett", "/" gives "/"; no path gives no name.
std::string_view baseName(const char* argv0) {
  if (argv0 == nullptr) return {};
  std::string_view path(argv0);
  if (path.empty()) return {};
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string Banner(const char* argv0) {
  std::string out = "\n>>> Orrery2 Sysctl writer\ncontrol same procfs flag for all items read from stdin\n\n";
  out += fmt::format("{} {}-build-{}\n", baseName(argv0), kVersion, build::kRelease);
  out += "Build info:\n";
  out += fmt::format("  {:<12}{}\n", "Built:", build::kTime);
  out += fmt::format("  {:<12}{}\n", "Git commit:", build::kCommit);
  out += fmt::format("  {:<12}g++ {}\n", "Compiler:", __VERSION__);
  out += fmt::format("  {:<12}{}", "Platform:", "linux/amd64");  // the block has no final line end
  out += "\n\n";
  return out;
}

}  // namespace tunkett
