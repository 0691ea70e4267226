#pragma once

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

}  // namespace agente
