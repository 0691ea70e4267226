#pragma once

// The `token_pin` setting as stored on Windows: the PIN protected with DPAPI for the current user
// (CryptProtectData), in Base64. Elsewhere the setting holds the PIN itself, in a file only its
// owner can read.
#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "utils/secret_text.hpp"

namespace agente::settings {

// The stored form of `pin`.
Result<std::string> protect_token_pin(std::string_view pin);

// The PIN of a stored `token_pin` value.
Result<SecretText> unprotect_token_pin(std::string_view stored);

}  // namespace agente::settings
