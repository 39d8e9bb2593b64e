// The scheduling of the calling thread.
#pragma once

#include <string>

namespace common::proc {

// Makes the calling thread (only it) batch work: the SCHED_BATCH policy,
// which never preempts other threads when it wakes, and `nice` added to its
// nice value, so that it takes the cores only as far as threads of the
// default priority leave them. Lowering one's own priority needs no
// privilege. Returns a failure's text, empty when both took effect.
std::string MakeThisThreadBatchWork(int nice);

}  // namespace common::proc
