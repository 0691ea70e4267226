#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "assinatura/token/pkcs11.hpp"
#include "assinatura/token/token_session.hpp"
#include "utils/result.hpp"

namespace agente {

// Signs the DigestInfo of a SHA-256 digest on the token (CKM_RSA_PKCS): the PKCS #1 v1.5
// signature, most significant byte first. Failures: "Erro ao assinar: " + the PKCS#11 error text.
Result<std::vector<std::uint8_t>> sign_digest_info_on_token(
    std::span<const std::uint8_t, 32> digest, TokenSession& session, CK_OBJECT_HANDLE key);

// Signs the DigestInfo of a SHA-256 digest on the token (CKM_RSA_PKCS) and returns the detached
// PKCS #7 signedData container (DER) holding the signer certificate and the signature. With
// `signed_attributes` (a DER SET OF holding the digest as message-digest) the token signs the
// SHA-256 of that SET and the container carries it; without, there are no signed attributes.
// Failures: "Erro ao assinar: " + the PKCS#11 error text.
Result<std::vector<std::uint8_t>> sign_digest_on_token(
    std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> certificate,
    TokenSession& session, CK_OBJECT_HANDLE key,
    std::span<const std::uint8_t> signed_attributes = {});

}  // namespace agente
