#include "common/proc/priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/text/errno_text.hpp"

namespace common::proc {

std::string MakeThisThreadBatchWork(int nice) {
  // On Linux the nice value and the policy belong to each thread: a thread
  // id names the one thread, and pid 0 the caller.
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return "getpriority: " + common::text::ErrnoText(errno);
  sched_param none{};
  if (::sched_setscheduler(0, SCHED_BATCH, &none) != 0) return "sched_setscheduler: " + common::text::ErrnoText(errno);
  // The policy change keeps the nice value.
  if (nice != 0 && ::setpriority(PRIO_PROCESS, self, now + nice) != 0)
    return "setpriority: " + common::text::ErrnoText(errno);
  return {};
}

}  // namespace common::proc
