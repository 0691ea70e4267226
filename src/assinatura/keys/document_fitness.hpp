#pragma once

// Whether a certificate can sign a document that validators will accept: a PDF signed outside
// the certificate's validity, or by a certificate whose key usage rules signatures out, is
// invalid for every validator from the moment it is made.
#include <chrono>
#include <cstdint>
#include <span>

#include "utils/result.hpp"

namespace agente::keys {

// Nothing when the certificate (DER) is fit at `now`; otherwise, checked in this order,
// "Certificado expirado em DD/MM/AAAA" (the last valid day), "Certificado válido somente a partir
// de DD/MM/AAAA" (the first valid day), both dates in UTC as the certificate holds them, or
// "Certificado não permite assinatura digital" when a key usage extension is present with neither
// digitalSignature nor nonRepudiation. A certificate that does not parse is left to the signing,
// which names it.
Result<void> check_fit_for_documents(std::span<const std::uint8_t> certificate,
                                     std::chrono::system_clock::time_point now);

}  // namespace agente::keys
