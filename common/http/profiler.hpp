// Run-time inspection endpoints, to be mounted under a "/debug" prefix:
//
//   router.Mount("/debug", Profiler());
//
//   /debug            301 to the request URI + "/pprof/"
//   /debug/pprof      301 to the request URI + "/"
//   /debug/pprof/     index of the profiles below
//   /debug/pprof/cmdline   the command line, NUL-separated
//   /debug/pprof/threads   one line per thread: id, name, state, wait channel
//   /debug/pprof/heap      the allocator's statistics (mallinfo2)
//   /debug/pprof/profile, /debug/pprof/trace   501: no sampling profiler in a C++ build
//   /debug/pprof/symbol    "num_symbols: 0"
//   /debug/vars       {"cmdline":[...],"memstats":{...}}
//
// Every answer is marked as not cacheable.
#pragma once

#include "common/http/handler.hpp"

namespace common::http {

Handler Profiler();

}  // namespace common::http
