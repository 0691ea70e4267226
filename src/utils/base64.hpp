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

// Replaces the bytes of `data` with their Base64 text, written over the same buffer, so that a
// large file and its Base64 form are never held side by side. Room for the longer text comes
// from the string's spare capacity when it has enough.
void base64_encode_in_place(std::string& data);

// Strict decoding: canonical padding only, no white space, zero unused bits in the last symbol.
// The error is one of "Invalid symbol B, offset P.", "Invalid input length: N",
// "Invalid last symbol B, offset P." or "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace agente
