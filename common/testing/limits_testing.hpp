// Process limits for tests of what happens when a thread cannot start.
#pragma once

#include <cstddef>

namespace common::testing {

// Lowers this process's address-space limit (soft and hard) to what it maps
// now plus `headroom` bytes, so that a new thread's stack no longer fits;
// new threads get a default stack too large for the stacks glibc keeps of
// ended threads, so that none starts on one of those either. Meant for a
// forked child of a test, since neither can be undone. False when the size
// could not be read or the limit or the stack size not set.
bool LimitAddressSpace(size_t headroom);

}  // namespace common::testing
