// Boost.JSON is used header-only; its implementation is compiled here, once.

// GCC 12 with -fsanitize=address reports false -Warray-bounds and
// -Wstringop-overflow warnings inside boost::json::array's relocation (it
// cannot see that a size check guards the memmove). They are about Boost's
// code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <boost/json/src.hpp>
#pragma GCC diagnostic pop
