// Text forms that the request validator's refusals are made of. Clients
// match on these texts, so they follow the conventions of the texts the
// service has always sent: quoting with Go-style escapes (common::Quote),
// numbers in their shortest %g form (common::text::FormatG), and integers
// read in the base-prefixed grammar (common::text::ParseBasePrefixedInt64).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/text/number_text.hpp"

namespace kavrin::apidoc_detail {

// The shortest text of `v` as %g writes it: 64 -> "64", 1e6 -> "1e+06",
// 0.5 -> "0.5", 1e-05 for 0.00001.
using common::text::FormatG;

// A signed 64-bit integer with the base taken from its prefix: an optional
// sign, then "0x", "0o" or "0b" (either case), or a leading "0" for octal,
// otherwise decimal; "_" may stand between digits (and after a prefix).
// Failures: `parsing "<s>": invalid syntax` and
// `parsing "<s>": value out of range`.
common::Result<int64_t> ParseIntBase0(std::string_view s);

// The JSON pointer token of a key or index: "~" as "~0", "/" as "~1".
std::string PointerToken(std::string_view key);

}  // namespace kavrin::apidoc_detail
