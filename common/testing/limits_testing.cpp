#include "common/testing/limits_testing.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace common::testing {

bool LimitAddressSpace(size_t headroom) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages <= 0) return false;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  struct rlimit rl = {now + headroom, now + headroom};
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

}  // namespace common::testing
