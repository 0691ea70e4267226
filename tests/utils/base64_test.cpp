/*
 * Checks the Base64 encoder and decoder against known vectors in both directions and across all
 * 256 byte values. It also checks the decoder's exact error text for each kind of non-canonical
 * input, and compares the span and in-place encoders with OpenSSL's EVP_EncodeBlock over many
 * lengths.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <span>
#include <string>

#include "utils/base64.hpp"

namespace {

using agente::base64_decode;
using agente::base64_encode;

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, RoundTripsTheRfcVectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(bytes(plain)), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes(plain));
    }
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
    // 0xFB 0xFF splits into six-bit groups 62, 63 and 60, giving "+", "/", "8" and one "=", so
    // both non-alphanumeric symbols appear.
    EXPECT_EQ(base64_encode(bytes("\xfb\xff")), "+/8=");
}

TEST(Base64, RefusesNonCanonicalTextWithItsFixedTexts) {
    // A bad symbol is reported with its byte value and offset, even inside padding ("Zg=\xc3"). A
    // length with remainder 1 mod 4 is a length error, while remainders 2 and 3 are padding
    // errors. A last symbol with nonzero unused bits is refused: "h" is 100001, whose low four
    // bits should be zero, while "g" (100000) would be accepted.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"!AAA", "Invalid symbol 33, offset 0."},
        {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {"Zm9vYmF-", "Invalid symbol 45, offset 7."},
        {"Zg=\xc3", "Invalid symbol 195, offset 3."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        {"Zm9", "Invalid padding"},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zg===", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zg==Zg==", "Invalid padding"},
        {"=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& [text, error] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), error) << text;
    }
}

// The in-place encoding (of a signed file, over its own buffer) gives exactly what OpenSSL's
// encoder gives: every length up to a few groups (each remainder, the first groups where the
// text overtakes the bytes still to be read) and a large file, with room up front and without.
TEST(Base64, InPlaceEncodingMatchesOpenSslForEveryLengthAndCapacity) {
    // The fixed seed makes the random data the same on every run.
    std::mt19937 random(7);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 40; ++n) sizes.push_back(n);
    // The large case, 1,000,001 bytes, leaves a remainder of 2.
    sizes.push_back(1'000'001);
    for (std::size_t size : sizes) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(random());
        // For example, size 5 gives (5 + 2) / 3 * 4 = 8 characters plus one for the NUL that
        // EVP_EncodeBlock writes. The string is then cut to the returned length.
        std::string expected((size + 2) / 3 * 4 + 1, '\0');
        expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(expected.data()),
            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(size))));
        EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(
                      reinterpret_cast<const std::uint8_t*>(data.data()), size)),
                  expected)
            << "size " << size;
        for (bool room : {false, true}) {
            std::string text = data;
            // The in-place encoder is tried both on a string with only its data's capacity and on
            // one with the final length reserved up front.
            if (room) text.reserve(expected.size());
            agente::base64_encode_in_place(text);
            ASSERT_EQ(text, expected) << "size " << size << (room ? " with room" : "");
        }
    }
}

}  // namespace
