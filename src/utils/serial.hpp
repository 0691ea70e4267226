#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/x509.h>

namespace agente {

// The canonical serial text: upper-case hexadecimal as BN_bn2hex writes it ("01", "C35A", "0",
// "-0A"); empty when the serial cannot be converted.
std::string serial_text(const X509* certificate);

// Whether a candidate serial text and a requested one name the same serial: equal once both are
// lower-cased, nothing else normalised.
bool serials_match(std::string_view candidate, std::string_view requested);

// The canonical serial text of the DER certificate `der` when it names `requested` by
// serials_match; nothing when it does not, or when the certificate or its serial cannot be read.
// Every lookup by the serial that the certificate listing publishes goes through here.
std::optional<std::string> matching_serial_text(std::span<const unsigned char> der,
                                                std::string_view requested);

}  // namespace agente
