/*
 * Builds the PDF objects of a visible signature stamp. The UTF-8 lines become WinAnsi codes, and
 * those codes pick a subset of the built-in font. That subset is deflated and embedded as a simple
 * TrueType font with its descriptor and a ToUnicode map. A form XObject draws the border and each
 * line, turned to undo the page's rotation, and the widget entries point at it. stamp_objects
 * numbers five objects from first to first+4: appearance, font, descriptor, file, map.
 */
#include "assinatura/stamp/stamp_appearance.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "assinatura/stamp/stamp_font.hpp"

namespace agente {
namespace {

// Inset kept clear of text on every side of the box, in the form's own units.
constexpr double PADDING = 3;
constexpr double BORDER_WIDTH = 0.5;
constexpr double LARGEST_SIZE = 9;
constexpr double LINE_PITCH = 1.2;  // line height per unit of font size

// A number as PDF writes it: at most three decimals, no trailing zeros.
std::string number(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string out(text);
    // "%.3f" rounds first; zeros are trimmed only after the dot, so 100 gives "100.000", then
    // "100.", then "100", and -0.0001 gives "-0.000", then "-0", then "0".
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}

// An indirect reference at generation 0, e.g. 12 gives "12 0 R".
std::string reference(int number) {
    return std::to_string(number) + " 0 R";
}

// UTF-8 text as WinAnsi codes; a code point WinAnsi lacks, or a malformed byte, becomes '?'.
std::string win_ansi_codes(std::string_view text) {
    std::string codes;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        // The lead byte gives the count of continuation bytes; a stray continuation byte (0x80 to
        // 0xBF) gets -1 and is never valid.
        const int extra = lead < 0x80    ? 0
                          : lead >= 0xF0 ? 3
                          : lead >= 0xE0 ? 2
                          : lead >= 0xC0 ? 1
                                         : -1;
        char32_t c = extra == 0   ? lead
                     : extra == 1 ? lead & 0x1F
                     : extra == 2 ? lead & 0x0F
                                  : lead & 0x07;
        // A sequence cut off by the end of the text is invalid; on any invalid byte only the lead
        // is skipped, so the next byte is decoded afresh. For example, C3 A9 builds 0x03 << 6 |
        // 0x29 = 0xE9.
        bool valid = extra >= 0 && pos + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[pos + k]);
            valid = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        pos += valid ? static_cast<std::size_t>(extra) + 1 : 1;
        // unicode_to_win_ansi answers 0 when WinAnsi has no code, which lands on the same '?' as a
        // malformed byte.
        const unsigned char code = valid ? unicode_to_win_ansi(c) : 0;
        codes += static_cast<char>(code != 0 ? code : '?');
    }
    return codes;
}

// Sum of the font's advances in thousandths of the font size; a code the font lacks adds 0.
int text_width(std::string_view codes) {
    int width = 0;
    for (unsigned char code : codes) width += stamp_font_width(code);
    return width;
}

// A hex string needs no escaping of parentheses or backslashes in the Tj operand, e.g. "A?" gives
// <413F>.
std::string hex_string(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "<";
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out + ">";
}

// The border, then each line at the largest size that fits the box's width and its share of the
// height, its cap height centred in that share.
std::string content_stream(const std::vector<std::string>& lines, double width, double height,
                           int cap_height) {
    // The rectangle is inset by half the stroke width so the whole 0.5-wide stroke stays inside
    // the BBox.
    std::string out = "q " + number(BORDER_WIDTH) + " w 0 0 0 RG " + number(BORDER_WIDTH / 2) +
                      ' ' + number(BORDER_WIDTH / 2) + ' ' + number(width - BORDER_WIDTH) + ' ' +
                      number(height - BORDER_WIDTH) + " re S Q\nBT 0 0 0 rg\n";
    // Each line gets an equal share of the padded height; common_size fills that share at 1.2 line
    // height, capped at LARGEST_SIZE. For example, height 50 with 3 lines gives pitch 14.667 and
    // 12.2, so 9 is used.
    const double pitch = (height - 2 * PADDING) / static_cast<double>(lines.size());
    const double common_size = std::min(LARGEST_SIZE, pitch / LINE_PITCH);
    const double room = width - 2 * PADDING;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int advance = text_width(lines[i]);
        // At size s a line is advance * s / 1000 wide, so room * 1000 / advance fills the room
        // exactly. For example, room 174 and advance 20000 give 8.7; a line with no advance keeps
        // common_size.
        const double size =
            advance > 0 ? std::min(common_size, room * 1000 / advance) : common_size;
        const double top = height - PADDING - static_cast<double>(i) * pitch;
        // The baseline drops half a share from the share's top, then half the cap height at this
        // size (cap_height is in thousandths, hence 2000). With size 9 and cap height 700, that is
        // 3.15 below the middle.
        const double baseline = top - pitch / 2 - size * cap_height / 2000.0;
        out += "/F1 " + number(size) + " Tf 1 0 0 1 " + number(PADDING) + ' ' + number(baseline) +
               " Tm " + hex_string(lines[i]) + " Tj\n";
    }
    return out + "ET";
}

// The appearance's turn, undoing the page's rotation: its text reads upright as shown.
std::string matrix_entry(int rotation) {
    // Any rotation other than a quarter turn gets no Matrix, so the form is drawn unturned.
    switch (rotation) {
        case 90:
            return " /Matrix [0 1 -1 0 0 0]";
        case 180:
            return " /Matrix [-1 0 0 -1 0 0]";
        case 270:
            return " /Matrix [0 -1 1 0 0 0]";
        default:
            return "";
    }
}

std::string stream_object(std::string dictionary_entries, std::string_view data) {
    // Length counts only the data; the newline before endstream is the line end the syntax allows
    // there.
    return "<<" + dictionary_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           std::string(data) + "\nendstream";
}

Result<std::string> deflated(std::string_view data) {
    // compressBound is the worst case, so the buffer cannot be too small; compress2 rewrites size
    // to the real length, which the resize then keeps.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return fail(std::string("Erro ao preparar a fonte do carimbo"));
    out.resize(size);
    return out;
}

// bfchar entries for every code kept, at most 100 to a block.
std::string to_unicode_map(const FontSubset& font) {
    // Only codes the subset kept have a non-zero width, so the map names just the glyphs embedded.
    // For example, 130 codes give blocks of 100 and 30.
    std::vector<unsigned char> codes;
    for (unsigned code = 0; code < 256; ++code)
        if (font.widths[code] != 0) codes.push_back(static_cast<unsigned char>(code));
    std::string out =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n";
    for (std::size_t at = 0; at < codes.size(); at += 100) {
        const std::size_t count = std::min<std::size_t>(100, codes.size() - at);
        out += std::to_string(count) + " beginbfchar\n";
        for (std::size_t i = at; i < at + count; ++i) {
            char entry[32];
            std::snprintf(entry, sizeof entry, "<%02X> <%04X>\n", codes[i],
                          static_cast<unsigned>(win_ansi_to_unicode(codes[i])));
            out += entry;
        }
        out += "endbfchar\n";
    }
    return out + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
}

std::string font_dictionary(const FontSubset& font, const std::string& name, int descriptor,
                            int to_unicode) {
    // Widths runs from the lowest to the highest kept code; codes between them that were not kept
    // are listed as 0.
    int first = 255, last = 0;
    for (int code = 0; code < 256; ++code)
        if (font.widths[static_cast<std::size_t>(code)] != 0)
            first = std::min(first, code), last = code;
    std::string widths;
    for (int code = first; code <= last; ++code) {
        if (code != first) widths += ' ';
        widths += std::to_string(font.widths[static_cast<std::size_t>(code)]);
    }
    return "<< /Type /Font /Subtype /TrueType /BaseFont /" + name + " /FirstChar " +
           std::to_string(first) + " /LastChar " + std::to_string(last) + " /Widths [" + widths +
           "] /Encoding /WinAnsiEncoding /FontDescriptor " + reference(descriptor) +
           " /ToUnicode " + reference(to_unicode) + " >>";
}

// FontFile2 marks the embedded stream as a TrueType file.
std::string font_descriptor(const FontSubset& font, const std::string& name, int file) {
    const auto& m = font.metrics;
    const auto& b = m.bounding_box;
    // Flags 32: a non-symbolic font, whose codes the reader takes through WinAnsi's glyph names.
    return "<< /Type /FontDescriptor /FontName /" + name + " /Flags 32 /FontBBox [" +
           std::to_string(b[0]) + ' ' + std::to_string(b[1]) + ' ' + std::to_string(b[2]) + ' ' +
           std::to_string(b[3]) + "] /ItalicAngle 0 /Ascent " + std::to_string(m.ascent) +
           " /Descent " + std::to_string(m.descent) + " /CapHeight " +
           std::to_string(m.cap_height) + " /StemV 80 /FontFile2 " + reference(file) + " >>";
}

}  // namespace

// The codes of every line are joined so that the subset holds each glyph drawn; repeats are
// harmless, since the subsetter keeps each code once.
Result<StampObjects> stamp_objects(const Stamp& stamp, int first) {
    std::vector<std::string> lines;
    std::string used;
    for (const std::string& line : stamp.lines) {
        lines.push_back(win_ansi_codes(line));
        used += lines.back();
    }
    auto font = subset_stamp_font(used);
    if (!font) return fail(std::move(font.error()));
    auto file = deflated(font->file);
    if (!file) return fail(std::move(file.error()));

    // These five numbers must stay in step with STAMP_OBJECT_COUNT, which tells the caller how
    // many numbers the stamp takes.
    const int appearance = first, font_object = first + 1, descriptor = first + 2,
              file_object = first + 3, to_unicode = first + 4;
    const StampPlacement& place = stamp.placement;
    // Six capitals and '+' mark the font as a subset; the same codes give the same tag.
    const std::string name = font->tag + "+LiberationSans";
    StampObjects objects;
    // BBox and content use the box's size as shown; the Matrix turns that drawing back to the
    // page's own axes.
    objects.bodies.emplace_back(
        appearance,
        stream_object(" /Type /XObject /Subtype /Form /BBox [0 0 " + number(place.width) + ' ' +
                          number(place.height) + ']' + matrix_entry(place.rotation) +
                          " /Resources << /Font << /F1 " + reference(font_object) + " >> >>",
                      content_stream(lines, place.width, place.height, font->metrics.cap_height)));
    objects.bodies.emplace_back(font_object, font_dictionary(*font, name, descriptor, to_unicode));
    objects.bodies.emplace_back(descriptor, font_descriptor(*font, name, file_object));
    // Length1 is the font file's size before deflating; the Length that stream_object writes is
    // the size after.
    objects.bodies.emplace_back(
        file_object,
        stream_object(" /Length1 " + std::to_string(font->file.size()) + " /Filter /FlateDecode",
                      *file));
    objects.bodies.emplace_back(to_unicode, stream_object("", to_unicode_map(*font)));
    const auto& r = place.rect;
    // Rect is in the page's own coordinates, taken from the placement rather than from the box as
    // shown.
    objects.widget_entries = "/Rect [" + number(r[0]) + ' ' + number(r[1]) + ' ' + number(r[2]) +
                             ' ' + number(r[3]) + "] /F 4 /AP << /N " + reference(appearance) +
                             " >>";
    return objects;
}

}  // namespace agente
