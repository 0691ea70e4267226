#include "utils/serial.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "utils/openssl_owners.hpp"
#include "utils/text.hpp"

namespace agente {

std::string serial_text(const X509* certificate) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    BigNumOwner number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!number) return {};
    char* hex = BN_bn2hex(number.get());
    if (hex == nullptr) return {};
    std::string text(hex);
    OPENSSL_free(hex);
    return text;
}

bool serials_match(std::string_view candidate, std::string_view requested) {
    // Serial texts are hexadecimal; no character outside ASCII lower-cases to a hex digit, so
    // ASCII lower-casing gives the same answer as full Unicode lower-casing.
    return equal_ignoring_ascii_case(candidate, requested);
}

std::optional<std::string> matching_serial_text(std::span<const unsigned char> der,
                                                std::string_view requested) {
    const unsigned char* cursor = der.data();
    // d2i takes a long: a length past INT_MAX is capped, as the listing does.
    const long length = static_cast<long>(std::min<std::size_t>(der.size(), INT_MAX));
    X509Owner certificate(d2i_X509(nullptr, &cursor, length));
    if (!certificate) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string text = serial_text(certificate.get());
    if (text.empty() || !serials_match(text, requested)) return std::nullopt;
    return text;
}

}  // namespace agente
