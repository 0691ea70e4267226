#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/result.hpp"

namespace agente {

// The DER ContentInfo of a detached PKCS #7 signedData (version 1, SHA-256 with rsaEncryption)
// holding `certificate` unchanged and `signature`. The signer is named by the issuer Name and
// serialNumber copied byte for byte from the certificate's tbsCertificate. `signed_attributes`,
// when given, is the DER SET OF the key signed, carried in the SignerInfo as [0]; without it the
// signature covers the content's digest directly. The outermost length is always written in the
// two-byte form (30 82 hi lo). `chain`, the certificates above the signer's that a verifier may
// need (DER, nearest first), follows the signer's certificate in the certificates set.
Result<std::vector<std::uint8_t>> build_detached_container(
    std::span<const std::uint8_t> certificate, std::span<const std::uint8_t> signature,
    std::span<const std::uint8_t> signed_attributes = {},
    std::span<const std::vector<std::uint8_t>> chain = {});

// The digest the key signs for a content digest: the digest itself, or with signed attributes
// the SHA-256 of their DER SET OF. std::nullopt when the digest cannot be computed.
std::optional<std::array<std::uint8_t, 32>> digest_to_sign(
    std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> signed_attributes);

}  // namespace agente
