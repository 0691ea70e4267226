#include "utils/serial.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace agente {

std::string serial_text(const X509* certificate) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(serial, nullptr),
                                                       &BN_free);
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
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::ranges::equal(candidate, requested,
                              [&](char a, char b) { return lower(a) == lower(b); });
}

std::optional<std::string> matching_serial_text(std::span<const unsigned char> der,
                                                std::string_view requested) {
    const unsigned char* cursor = der.data();
    // d2i takes a long: a length past INT_MAX is capped, as the listing does.
    const long length = static_cast<long>(std::min<std::size_t>(der.size(), INT_MAX));
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, length),
                                                            &X509_free);
    if (!certificate) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string text = serial_text(certificate.get());
    if (text.empty() || !serials_match(text, requested)) return std::nullopt;
    return text;
}

}  // namespace agente
