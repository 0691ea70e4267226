/*
 * Converts single bytes between WinAnsiEncoding and Unicode code points, with 0 meaning no mapping
 * in either direction; only 0x80-0x9F need the table, and every other printable code equals its
 * code point.
 */
#include "assinatura/stamp/stamp_font.hpp"

namespace agente {
namespace {

// WinAnsiEncoding's codes 0x80-0x9F, the only ones that are not Latin-1's; 0 where undefined.
constexpr char32_t HIGH_CONTROLS[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

char32_t win_ansi_to_unicode(unsigned char code) {
    if (code >= 0x80 && code <= 0x9F) return HIGH_CONTROLS[code - 0x80];
    if (code < 0x20 || code == 0x7F) return 0;
    return code;  // ASCII and Latin-1
}

unsigned char unicode_to_win_ansi(char32_t c) {
    if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
    // Linear search; zero entries are skipped, so U+20AC finds 0x80 and nothing can land on an
    // undefined slot.
    for (unsigned i = 0; i < 32; ++i)
        if (HIGH_CONTROLS[i] != 0 && HIGH_CONTROLS[i] == c)
            return static_cast<unsigned char>(0x80 + i);
    return 0;
}

}  // namespace agente
