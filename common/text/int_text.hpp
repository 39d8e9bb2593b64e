// Reading signed 64-bit integers from text, in the two grammars the
// programs accept. Each caller words its own failure from the reason
// (the flag parser: "parse error"; the validator:
// `parsing "<s>": invalid syntax`).
#pragma once

#include <cstdint>
#include <string_view>

namespace common::text {

enum class IntFailure {
  None,
  Syntax,  // not an integer of the grammar: "invalid syntax"
  Range,   // an integer, but not in int64_t: "value out of range"
};

struct ParsedInt {
  int64_t value = 0;
  IntFailure failure = IntFailure::None;
  bool ok() const { return failure == IntFailure::None; }
};

// "invalid syntax", "value out of range" (empty for None).
const char* IntFailureText(IntFailure f);

// The base-prefixed grammar: an optional sign, then "0x", "0o" or "0b" (in
// either case) or a leading "0" for octal, otherwise decimal; "_" may stand
// between digits and after a prefix ("1_000", "0x_1f"), never first, last or
// doubled. A syntax error wins over a range error.
ParsedInt ParseBasePrefixedInt64(std::string_view s);

// The decimal grammar: an optional sign and decimal digits only; no prefix,
// no separators ("0x1" and "1_000" are syntax errors). The first failure
// from the left is the one reported.
ParsedInt ParseDecimalInt64(std::string_view s);

}  // namespace common::text
