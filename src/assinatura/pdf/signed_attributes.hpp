#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "assinatura/pdf/signature_format.hpp"
#include "utils/result.hpp"

namespace agente {

// The DER SET OF the signed attributes of a PAdES signature over `digest` (the SHA-256 of the
// byte ranges) by `certificate` (DER): content-type (id-data), message-digest and
// signing-certificate-v2 (SHA-256 of the certificate, its issuer and serial), plus
// signature-policy-identifier when `policy` is given. No signing-time: the signature dictionary's
// M holds the time. The elements are in DER order, so this is exactly what the key signs.
Result<std::vector<std::uint8_t>> signed_attributes(std::span<const std::uint8_t, 32> digest,
                                                    std::span<const std::uint8_t> certificate,
                                                    const IcpBrasilPolicy* policy);

// The DER encoding (tag 06 included) of a dotted object identifier; empty when malformed.
std::vector<std::uint8_t> object_identifier(std::string_view dotted);

}  // namespace agente
