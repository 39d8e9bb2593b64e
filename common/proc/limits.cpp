/*
 * Raises the open-descriptor soft limit to the hard limit, returning the failing call and its
 * errno text, or empty text.
 */
#include "common/proc/limits.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "common/text/errno_text.hpp"

namespace common::proc {

std::string RaiseDescriptorLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return "getrlimit: " + common::text::ErrnoText(errno);
  // Already equal: no setrlimit call is made.
  if (rl.rlim_cur == rl.rlim_max) return {};
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit: " + common::text::ErrnoText(errno);
  return {};
}

}  // namespace common::proc
