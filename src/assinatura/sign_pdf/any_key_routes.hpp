#pragma once

// The store routes over every key the agent reaches: the store's first, then the tokens' (through
// `modules`, the modules the signing runs keep).
#include <string>

#include "assinatura/token/module_registry.hpp"
#include "utils/records.hpp"
#include "utils/result.hpp"

namespace agente {

// sign_challenge_with_store; when the store has no key for the serial, the key of a token
// certificate with that serial signs the challenge's SHA-256 (after the token run's login), the
// signature least significant byte first as the store answers. When no token holds it either,
// the store's answer stands.
Result<StoreSignature> sign_challenge_with_any_key(ModuleRegistry& modules,
                                                   const std::string& serial,
                                                   const std::string& challenge);

// sign_bytes_with_store; when the store has no certificate with the serial, the key of a token
// certificate with that serial signs the digest, big-endian as the store answers. When no token
// holds it either, the store's answer stands.
Result<StoreSignature> sign_bytes_with_any_key(ModuleRegistry& modules, const std::string& serial,
                                               const std::string& digest_base64);

}  // namespace agente
