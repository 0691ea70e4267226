#pragma once

// A signing key, wherever it lives: the routes and the PDF signer choose one by serial and use it
// through this interface alone.
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.hpp"

namespace agente::keys {

using Der = std::vector<std::uint8_t>;

class SigningKey {
  public:
    virtual ~SigningKey() = default;

    // The key's certificate, DER, exactly as its holder keeps it.
    virtual std::span<const std::uint8_t> certificate() const = 0;
    // The certificates above it that its holder knows (DER, nearest first; no self-signed root).
    virtual std::span<const Der> chain() const = 0;

    // RSASSA-PKCS1-v1_5 over a SHA-256 digest: the signature most significant byte first (PKCS
    // #1), or the holder's failure text. A holder may show its own PIN or consent dialog here and
    // the call waits for the user.
    virtual Result<std::vector<std::uint8_t>> sign_digest(
        std::span<const std::uint8_t, 32> digest) = 0;
};

}  // namespace agente::keys
