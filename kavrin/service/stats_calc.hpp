// The arithmetic of node statistics, apart from the engine so that its
// edge cases can be checked directly.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kavrin/docker/types.hpp"

namespace kavrin {

// CPU load in percent between two samples: the container's CPU time over the
// host's, times the online CPUs, times 100. 0 when the host's time did not
// move, and 0 when either counter went backwards (the container was
// restarted between the samples and its counters began again).
double cpuPercent(uint64_t prevTotal, uint64_t prevSystem, uint64_t total, uint64_t system,
                  uint32_t onlineCpus);

// To two decimals, halves away from zero: 0.125 gives 0.13.
double roundCents(double v);

// The sum of the entries whose operation is `op`, in any letter case (cgroup
// v1 engines write "Read", cgroup v2 engines "read").
uint64_t blkioBytes(const std::vector<BlkioStatEntry>& entries, std::string_view op);

}  // namespace kavrin
