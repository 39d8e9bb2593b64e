// Writing a whole text to a blocking descriptor.
#pragma once

#include <string_view>

namespace common::text {

// Writes all of `data` to `fd`, again after EINTR and short writes, in as
// few write(2) calls as the descriptor allows (one for a line to a pipe or a
// file, so that the lines of different threads do not interleave). Returns
// 0, or the errno of the write that failed (EIO for a write that took
// nothing, which would otherwise repeat for ever).
int WriteAll(int fd, std::string_view data);

}  // namespace common::text
