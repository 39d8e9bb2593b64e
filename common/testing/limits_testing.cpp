#include "common/testing/limits_testing.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace common::testing {

namespace {

// glibc keeps the stacks of threads that have ended (up to 40 MiB of them)
// and gives one to the next thread that fits in it, which then maps
// nothing: in a process whose earlier tests ran threads, a new thread
// would still start under the limit. A default stack larger than any such
// cached stack (and larger than the cache itself) makes every new thread
// map a stack of its own.
constexpr size_t kUncachedStack = size_t{64} << 20;

bool defaultStackPastTheCache() {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return false;
  size_t size = 0;
  bool ok = ::pthread_attr_getstacksize(&attr, &size) == 0 &&
            ::pthread_attr_setstacksize(&attr, std::max(kUncachedStack, 2 * size)) == 0 &&
            ::pthread_setattr_default_np(&attr) == 0;
  ::pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace

bool LimitAddressSpace(size_t headroom) {
  if (!defaultStackPastTheCache()) return false;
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
