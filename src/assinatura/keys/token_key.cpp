/*
 * Signs on the token through the session and key handle given at construction.
 */
#include "assinatura/keys/token_key.hpp"

#include "assinatura/token/sign_digest_on_token.hpp"

namespace agente::keys {

Result<std::vector<std::uint8_t>> TokenKey::sign_digest(std::span<const std::uint8_t, 32> digest) {
    return sign_digest_info_on_token(digest, session_, key_);
}

}  // namespace agente::keys
