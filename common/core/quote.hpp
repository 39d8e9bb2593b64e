// Go's %q form of a text (strconv.Quote), which error texts and log lines
// of every program here use, and the UTF-8 and printability rules behind it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// The text in double quotes: \a \b \f \n \r \t \v, \" and \\ for their
// characters; \xNN for other control bytes and for bytes that are not valid
// UTF-8; \uNNNN or \UNNNNNNNN for runes that are not printable; printable
// runes as they are.
std::string Quote(std::string_view s);

// Decodes the UTF-8 sequence at s[i]: its rune and length, or length 0 when
// the bytes there are no valid sequence (over-long forms, surrogates and
// runes beyond U+10FFFF included). i must be below s.size().
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space; not the other spaces, controls, format characters,
// private use, surrogates or unassigned runes.
bool IsPrint(char32_t r);

}  // namespace common
