#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace agente {

// The stamp's font (Liberation Sans Regular, built into the program) seen through WinAnsi codes,
// the single-byte encoding the stamp's simple TrueType font uses. Parsed once and kept.

// Whether this build holds the font and its subsetter; without them no stamp can be drawn.
bool stamp_font_available();

// Metrics in thousandths of the font size, as a PDF font dictionary gives them.
struct FontMetrics {
    int ascent = 0;
    int descent = 0;
    int cap_height = 0;
    std::array<int, 4> bounding_box{};  // of the glyphs the subset keeps
};

struct FontSubset {
    std::string file;               // a TrueType file holding the glyphs of the codes asked for
    std::string tag;                // six capital letters, the same for the same codes
    std::array<int, 256> widths{};  // advance of each WinAnsi code, 0 for codes not kept
    FontMetrics metrics;
};

// The advance of each WinAnsi code at size 1000 (the font's own advances, read by HarfBuzz).
int stamp_font_width(unsigned char code);

// A subset with the glyphs of `codes` (WinAnsi bytes), made by HarfBuzz's subsetter.
Result<FontSubset> subset_stamp_font(std::string_view codes);

// The Unicode code point of a WinAnsi code (0 for the codes it leaves undefined), and the code of
// a code point (0 when WinAnsi has none).
char32_t win_ansi_to_unicode(unsigned char code);
unsigned char unicode_to_win_ansi(char32_t c);

}  // namespace agente
