#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.hpp"

namespace agente {

// The DER ContentInfo of a detached PKCS #7 signedData (version 1, SHA-256 with rsaEncryption,
// no signed attributes) holding `certificate` unchanged and `signature`. The signer is named by
// the issuer Name and serialNumber copied byte for byte from the certificate's tbsCertificate.
// The outermost length is always written in the two-byte form (30 82 hi lo).
Result<std::vector<std::uint8_t>> build_detached_container(
    std::span<const std::uint8_t> certificate, std::span<const std::uint8_t> signature);

}  // namespace agente
