/*
 * Converts text between UTF-8 and UTF-16 code units, in both directions replacing malformed input
 * with U+FFFD instead of failing. utf8_to_utf16 decodes byte sequences and splits code points
 * above U+FFFF into surrogate pairs. wide_to_utf8 joins surrogate pairs and encodes each code
 * point in one to four bytes.
 */
#ifndef _WIN32
#include "platform/crypt_internal.hpp"

namespace platform::crypt {

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Counts the continuation bytes that follow the lead: 0 for ASCII, 1 for C0–DF, 2 for
        // E0–EF and 3 from F0 upward. A stray continuation byte (80–BF) gives -1.
        const int extra = lead < 0x80    ? 0
                          : lead >= 0xF0 ? 3
                          : lead >= 0xE0 ? 2
                          : lead >= 0xC0 ? 1
                                         : -1;
        char32_t code = extra == 0   ? lead
                        : extra == 1 ? lead & 0x1F
                        : extra == 2 ? lead & 0x0F
                                     : lead & 0x07;
        // Every continuation byte must lie inside the string, so a truncated sequence is invalid.
        bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            code = code << 6 | (next & 0x3F);
        }
        constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};  // no overlong forms
        // Rejects overlong forms, values past U+10FFFF and surrogates; e.g. C0 80 decodes to 0,
        // which is below the two-byte minimum of 0x80.
        if (!valid || code < kMinimum[extra < 0 ? 0 : extra] || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(u'\uFFFD');  // a file name that is not UTF-8 cannot round-trip anyway
            // Advances only one byte, so the following bytes are read again as leads: a truncated
            // E2 82 becomes two U+FFFD.
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives the pair D83D DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string wide_to_utf8(const WCHAR* text) {
    std::string out;
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    for (const WCHAR* p = text; *p != 0; ++p) {
        const auto unit = static_cast<char32_t>(*p);
        // A high surrogate joins the low one after it, e.g. D83D DE00 gives U+1F600, written F0 9F
        // 98 80. A terminating zero in p[1] fails the test.
        if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            put(0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00));
            ++p;
        } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
            put(0xFFFD);
        } else {
            put(unit);
        }
    }
    return out;
}

}  // namespace platform::crypt
#endif
