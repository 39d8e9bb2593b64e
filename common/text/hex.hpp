// Hexadecimal digits and URL percent-escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace common::text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit in either case, or -1.
int HexValue(char c);

// Appends the two digits of `b`: "0f" (or "0F" with `upper`).
void AppendHexByte(std::string& out, uint8_t b, bool upper = false);

// Percent-escapes every byte but the unreserved ones of RFC 3986
// (A-Z a-z 0-9 - . _ ~) and those in `keep`, with upper-case digits:
// PercentEscape("a b/c") is "a%20b%2Fc", PercentEscape("a b/c", "/") is
// "a%20b/c".
std::string PercentEscape(std::string_view s, std::string_view keep = {});

// Decodes "%XX" escapes (and "+" as a space with `plus_is_space`, the query
// form). A "%" without two hex digits fails: `invalid URL escape "%zz"`.
common::Result<std::string> PercentUnescape(std::string_view s, bool plus_is_space);

}  // namespace common::text
