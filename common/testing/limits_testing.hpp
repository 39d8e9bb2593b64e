// Process limits for tests of what happens when a thread cannot start.
#pragma once

#include <cstddef>

namespace common::testing {

// Lowers this process's address-space limit (soft and hard) to what it maps
// now plus `headroom` bytes, so that a new thread's stack no longer fits.
// Meant for a forked child of a test, since it cannot be raised again. False
// when the size could not be read or the limit not set.
bool LimitAddressSpace(size_t headroom);

}  // namespace common::testing
