/*
 * serial_text prints a certificate's serial in BN_bn2hex form: uppercase hex, with a minus sign
 * for negative values and no DER sign octet. serials_match compares two serial texts ignoring
 * letter case only, so zeros, colons and spaces all count.
 */
#include <gtest/gtest.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "utils/serial.hpp"

namespace {

// A certificate holding only the serial given by its DER content octets.
std::string text_of_content(std::vector<std::uint8_t> content) {
    // Builds a DER INTEGER from tag 0x02, a one-byte short-form length (so content must stay under
    // 128 octets) and the content. It is parsed and set as the serial of an otherwise empty
    // certificate.
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
    std::vector<std::uint8_t> der = {0x02, static_cast<std::uint8_t>(content.size())};
    der.insert(der.end(), content.begin(), content.end());
    const unsigned char* p = der.data();
    ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(serial, nullptr);
    X509_set_serialNumber(x.get(), serial);
    ASN1_INTEGER_free(serial);
    return agente::serial_text(x.get());
}

TEST(SerialText, WritesBnBn2HexForm) {
    // {0x00} prints as a single "0". The leading 0x00 sign octet of C35A is not printed. 0A1B
    // keeps its leading zero digit because digits come in byte pairs. 0xF6 in two's complement is
    // -10, printed "-0A". Twenty octets give forty digits.
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {{0x01}, "01"},
        {{0x00}, "0"},
        {{0x00, 0xC3, 0x5A}, "C35A"},  // DER sign octet not shown
        {{0x0A, 0x1B}, "0A1B"},        // leading zero digit kept
        {{0xF6}, "-0A"},               // negative
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    };
    for (const auto& [content, text] : cases) EXPECT_EQ(text_of_content(content), text);
}

TEST(SerialsMatch, IgnoresCaseOnly) {
    struct Case {
        std::string_view candidate, requested;
        bool match;
    };
    // Leading zeros, separators and surrounding spaces are not normalised, so "C35A" and "00C35A"
    // differ. Two empty texts match.
    const Case cases[] = {
        {"C35A", "c35a", true},    {"00c35a", "00C35A", true},
        {"C35A", "00C35A", false}, {"C35A", "C3:5A", false},
        {"C35A", "C3 5A", false},  {"C35A", " C35A", false},
        {"C35A", "C35", false},    {"", "", true},
        {"0A1B", "A1B", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agente::serials_match(c.candidate, c.requested), c.match)
            << c.candidate << " / " << c.requested;
    }
}

}  // namespace
