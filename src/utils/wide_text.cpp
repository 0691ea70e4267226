/*
 * Converts text between UTF-8 and UTF-16 code units stored in wchar_t, in both directions.
 * Decoding reads a lead byte, checks its continuation bytes and turns each malformed, overlong,
 * out-of-range or surrogate sequence into U+FFFD, consuming one byte. Encoding joins valid
 * surrogate pairs and writes each code point through put_utf8. Neither direction stops on bad
 * input.
 */
#include "utils/wide_text.hpp"

#include <cstdint>

namespace agente {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// The byte count follows the code point's range. For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3,
// then 0x80|0x29=0xA9. Callers pass at most 0x10FFFF.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::wstring wide_from_utf8(std::string_view utf8) {
    std::wstring out;
    // Each input byte yields at most one unit, and a 4-byte sequence yields two, so this
    // reservation is never exceeded.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead-byte patterns are 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx. A stray
        // continuation byte or a byte of 0xF8 and above gets 0 and is replaced.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        char32_t c = REPLACEMENT;
        if (length == 1) {
            c = lead;
        } else if (length > 1 && i + length <= utf8.size()) {
            // This keeps the lead's payload bits: 0x1F for length 2, 0x0F for 3 and 0x07 for 4.
            char32_t value = lead & (0x7F >> length);
            bool ok = true;
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(utf8[i + k]);
                ok = ok && (next & 0xC0) == 0x80;
                value = value << 6 | (next & 0x3F);
            }
            // For example, C0 80 decodes to 0, which is below 0x80, so it is rejected.
            constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};  // no overlong forms
            if (ok && value >= smallest[length] && value <= 0x10FFFF && !is_surrogate(value)) {
                c = value;
            } else {
                // Only the lead byte is consumed, so its followers are read again as new starts.
                // For example, E2 41 42 gives U+FFFD, 'A', 'B'.
                length = 1;
            }
        } else {
            length = 1;
        }
        i += length;
        // For example, U+1F600 becomes 0xF600, then high 0xD800+0x3D and low 0xDC00+0x200.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

std::string utf8_from_wide(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Going through the unsigned type stops a signed wchar_t from sign-extending.
        const auto unit =
            static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
            const auto low =
                static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Lone surrogates and values above 0x10FFFF (possible with 32-bit wchar_t) become U+FFFD.
        put_utf8(out, is_surrogate(unit) || unit > 0x10FFFF ? REPLACEMENT : unit);
    }
    return out;
}

}  // namespace agente
