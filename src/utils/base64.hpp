#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace agente {

// RFC 4648 section 4: standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: canonical padding only, no white space, zero unused bits in the last symbol.
// The error is one of "Invalid symbol B, offset P.", "Invalid input length: N",
// "Invalid last symbol B, offset P." or "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace agente
