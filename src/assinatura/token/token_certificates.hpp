#pragma once

#include <cstdint>
#include <vector>

#include "assinatura/token/loaded_module.hpp"
#include "utils/result.hpp"

namespace agente {

// The CKA_VALUE of every public certificate object on the tokens `module` sees now, in slot order
// and then in the module's object order. Read without a login, in a read-only session per token:
// a listing needs no PIN and must not hold the token. A slot whose token is not initialised, or
// that cannot be read (a token pulled out meanwhile, a session refused), adds nothing; only a
// failed slot list fails the whole read.
Result<std::vector<std::vector<std::uint8_t>>> read_token_certificates(const TokenModule& module);

}  // namespace agente
