#pragma once

// A private key on a PKCS#11 token, reached through a session the caller opened and logged in.
#include "assinatura/keys/signing_key.hpp"
#include "assinatura/token/pkcs11.hpp"
#include "assinatura/token/token_session.hpp"

namespace agente::keys {

class TokenKey final : public SigningKey {
  public:
    // `session` must outlive the key; `certificate` is the certificate object's CKA_VALUE and
    // `chain` the token's certificates above it.
    TokenKey(TokenSession& session, CK_OBJECT_HANDLE key, Der certificate, std::vector<Der> chain)
        : session_(session),
          key_(key),
          certificate_(std::move(certificate)),
          chain_(std::move(chain)) {}

    std::span<const std::uint8_t> certificate() const override { return certificate_; }
    std::span<const Der> chain() const override { return chain_; }
    // C_SignInit and C_Sign with CKM_RSA_PKCS over the digest's DigestInfo.
    Result<std::vector<std::uint8_t>> sign_digest(
        std::span<const std::uint8_t, 32> digest) override;

  private:
    TokenSession& session_;
    CK_OBJECT_HANDLE key_;
    Der certificate_;
    std::vector<Der> chain_;
};

}  // namespace agente::keys
