#pragma once

#include <cstdint>
#include <vector>

#include "assinatura/token/loaded_module.hpp"
#include "assinatura/token/pkcs11.hpp"
#include "utils/result.hpp"

namespace agente {

// The CKA_VALUE of every public certificate object on the slot's token, in the module's object
// order. Read without a login, in a read-only session: a listing needs no PIN and must not hold
// the token. A token that cannot be read (pulled out meanwhile, a session or search refused)
// gives the PKCS#11 error text; an object whose value cannot be read is left out.
Result<std::vector<std::vector<std::uint8_t>>> read_slot_certificates(const TokenModule& module,
                                                                      CK_SLOT_ID slot);

}  // namespace agente
