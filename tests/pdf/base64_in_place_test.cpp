// The in-place Base64 encoding of the signed file gives exactly what the library encoder gives.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>

#include "assinatura/pdf/base64_in_place.hpp"
#include "utils/base64.hpp"

namespace {

std::string library_encoding(const std::string& data) {
    return agente::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Every length up to a few groups (each remainder, the first groups where the text overtakes
// the bytes still to be read) and a large file, with room up front and without.
TEST(Base64InPlace, MatchesTheLibraryEncoderForEveryLengthAndCapacity) {
    std::mt19937 random(7);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 40; ++n) sizes.push_back(n);
    sizes.push_back(1'000'001);
    for (std::size_t size : sizes) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(random());
        const std::string expected = library_encoding(data);
        for (bool room : {false, true}) {
            std::string text = data;
            if (room) text.reserve(expected.size());
            agente::encode_base64_in_place(text);
            ASSERT_EQ(text, expected) << "size " << size << (room ? " with room" : "");
        }
    }
}

}  // namespace
