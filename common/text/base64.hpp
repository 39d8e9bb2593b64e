// Standard base64 with padding (RFC 4648): the byte strings inside Zephrin's
// radio-side JSON and Kavrin's embedded API document.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace common::text {

std::string Base64Encode(std::span<const uint8_t> data);

// Appends the base64 form of `data` to `out`. Zephrin's frame fan-out calls
// it once per receiver of every frame.
void Base64Append(std::string& out, std::span<const uint8_t> data);

// Strict about the alphabet and the padding; line breaks (\r, \n) are
// skipped. A failure names the offending input byte:
// "illegal base64 data at input byte 4".
common::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace common::text
