// libFuzzer target for the strict Base64 codec: any text either decodes or is refused with one
// of the four descriptions, and what decodes encodes back to the very same text (the decoder
// takes only the canonical form). Arbitrary bytes encode the same way in place as out of place.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    auto decoded = agente::base64_decode(text);
    if (decoded) {
        if (agente::base64_encode(*decoded) != text) __builtin_trap();
    } else {
        const std::string& error = decoded.error();
        if (!error.starts_with("Invalid symbol ") && !error.starts_with("Invalid input length: ") &&
            !error.starts_with("Invalid last symbol ") && error != "Invalid padding")
            __builtin_trap();
    }

    std::string encoded = agente::base64_encode({bytes, size});
    std::string in_place(text);
    agente::base64_encode_in_place(in_place);
    if (in_place != encoded) __builtin_trap();
    auto back = agente::base64_decode(encoded);
    if (!back ||
        std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) != text)
        __builtin_trap();
    return 0;
}
