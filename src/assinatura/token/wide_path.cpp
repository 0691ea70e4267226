/*
 * Converts UTF-8 to a wide string one code point at a time. When wchar_t is two bytes it emits
 * surrogate pairs, and otherwise plain code points. A byte that does not start a complete,
 * shortest-form, non-surrogate sequence up to U+10FFFF becomes one U+FFFD, and decoding resumes at
 * the next byte.
 */
#include "assinatura/token/wide_path.hpp"

#include <cstdint>

namespace agente {

std::wstring widen_path(std::string_view utf8) {
    std::wstring out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto byte = static_cast<unsigned char>(utf8[i]);
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4. A stray continuation byte, or 0xF8 and above, gives 0 and takes the
        // replacement path.
        std::size_t length = byte < 0x80           ? 1
                             : (byte >> 5) == 0x6  ? 2
                             : (byte >> 4) == 0xE  ? 3
                             : (byte >> 3) == 0x1E ? 4
                                                   : 0;
        std::uint32_t c = 0xFFFD;
        if (length == 1) {
            c = byte;
        } else if (length > 1 && i + length <= utf8.size()) {
            std::uint32_t value = byte & (0x7F >> length);
            bool ok = true;
            for (std::size_t k = 1; k < length; ++k) {
                auto next = static_cast<unsigned char>(utf8[i + k]);
                ok = ok && (next & 0xC0) == 0x80;
                value = (value << 6) | (next & 0x3F);
            }
            // This rejects overlong forms: C0 80 decodes to 0, which is below the 0x80 a two-byte
            // form needs, so only C0 is replaced.
            constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && value >= smallest[length] && value <= 0x10FFFF &&
                !(value >= 0xD800 && value <= 0xDFFF))
                c = value;
            else
                length = 1;
        } else {
            length = 1;
        }
        i += length;
        if constexpr (sizeof(wchar_t) == 2) {
            // Example: U+1F600 leaves 0xF600 after the subtraction, which gives 0xD83D and then
            // 0xDE00.
            if (c >= 0x10000) {
                c -= 0x10000;
                out += static_cast<wchar_t>(0xD800 + (c >> 10));
                out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
                continue;
            }
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

}  // namespace agente
