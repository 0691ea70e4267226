#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "assinatura/stamp/font_bytes.hpp"
#include "assinatura/stamp/stamp_font.hpp"
#include "utils/owner.hpp"

namespace agente {
namespace {

using BlobOwner = PointerOwner<hb_blob_t, hb_blob_destroy>;
using FaceOwner = PointerOwner<hb_face_t, hb_face_destroy>;
using FontOwner = PointerOwner<hb_font_t, hb_font_destroy>;
using SubsetInputOwner = PointerOwner<hb_subset_input_t, hb_subset_input_destroy>;

// The font parsed once for the program's life: its face (what the subsetter reads), a font
// object for glyphs and advances, the advance of every WinAnsi code and the vertical metrics.
struct ParsedFont {
    FaceOwner face;
    FontOwner font;
    std::array<int, 256> widths{};
    int units_per_em = 1000;

    ParsedFont() {
        const auto file = stamp_font_file();
        // The bytes live as long as the program: HarfBuzz reads them in place.
        BlobOwner blob(hb_blob_create(reinterpret_cast<const char*>(file.data()),
                                      static_cast<unsigned>(file.size()), HB_MEMORY_MODE_READONLY,
                                      nullptr, nullptr));
        face.reset(hb_face_create(blob.get(), 0));
        hb_face_make_immutable(face.get());
        font.reset(hb_font_create(face.get()));
        hb_font_make_immutable(font.get());  // read from any thread from now on
        units_per_em = static_cast<int>(std::max(1u, hb_face_get_upem(face.get())));
        for (unsigned code = 0; code < 256; ++code) {
            hb_codepoint_t glyph = 0;
            const char32_t c = win_ansi_to_unicode(static_cast<unsigned char>(code));
            if (c == 0 || !hb_font_get_nominal_glyph(font.get(), c, &glyph)) continue;
            widths[code] = thousandths(hb_font_get_glyph_h_advance(font.get(), glyph));
        }
    }

    int thousandths(hb_position_t units) const {
        return static_cast<int>((static_cast<long long>(units) * 1000 + units_per_em / 2) /
                                units_per_em);
    }
};

const ParsedFont& parsed_font() {
    static const ParsedFont font;  // built on first use, once, whatever the thread
    return font;
}

int metric(const ParsedFont& parsed, hb_ot_metrics_tag_t tag) {
    hb_position_t value = 0;
    hb_ot_metrics_get_position_with_fallback(parsed.font.get(), tag, &value);
    return parsed.thousandths(value);
}

// The box that holds every glyph of `codes`, in thousandths of the size.
std::array<int, 4> bounding_box(const ParsedFont& parsed, std::string_view codes) {
    std::array<int, 4> box{0, 0, 0, 0};
    for (unsigned char code : codes) {
        hb_codepoint_t glyph = 0;
        hb_glyph_extents_t extents{};
        if (!hb_font_get_nominal_glyph(parsed.font.get(), win_ansi_to_unicode(code), &glyph) ||
            !hb_font_get_glyph_extents(parsed.font.get(), glyph, &extents))
            continue;
        box[0] = std::min(box[0], parsed.thousandths(extents.x_bearing));
        box[1] = std::min(box[1], parsed.thousandths(extents.y_bearing + extents.height));
        box[2] = std::max(box[2], parsed.thousandths(extents.x_bearing + extents.width));
        box[3] = std::max(box[3], parsed.thousandths(extents.y_bearing));
    }
    return box;
}

// Six capital letters from a digest of the codes kept: the same subset, the same name.
std::string subset_tag(std::string_view codes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(codes.data()), codes.size(), digest);
    std::string tag;
    for (int i = 0; i < 6; ++i) tag += static_cast<char>('A' + digest[i] % 26);
    return tag;
}

}  // namespace

bool stamp_font_available() {
    return true;
}

int stamp_font_width(unsigned char code) {
    return parsed_font().widths[code];
}

Result<FontSubset> subset_stamp_font(std::string_view codes) {
    const ParsedFont& parsed = parsed_font();
    std::string kept;  // each code once, in order: what the subset and its name depend on
    for (unsigned code = 0; code < 256; ++code)
        if (codes.find(static_cast<char>(code)) != std::string_view::npos &&
            win_ansi_to_unicode(static_cast<unsigned char>(code)) != 0)
            kept += static_cast<char>(code);

    SubsetInputOwner input(hb_subset_input_create_or_fail());
    if (!input) return fail(std::string("Erro ao preparar a fonte do carimbo"));
    hb_set_t* unicodes = hb_subset_input_unicode_set(input.get());
    for (unsigned char code : kept) hb_set_add(unicodes, win_ansi_to_unicode(code));
    // Hinting and layout tables serve neither a PDF reader nor a printer at these sizes.
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NO_HINTING);
    hb_set_t* dropped = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* table : {"GSUB", "GPOS", "GDEF", "kern", "DSIG", "gasp"})
        hb_set_add(dropped, hb_tag_from_string(table, 4));

    FaceOwner subset(hb_subset_or_fail(parsed.face.get(), input.get()));
    if (!subset) return fail(std::string("Erro ao preparar a fonte do carimbo"));
    BlobOwner blob(hb_face_reference_blob(subset.get()));
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob.get(), &length);
    if (data == nullptr || length == 0)
        return fail(std::string("Erro ao preparar a fonte do carimbo"));

    FontSubset result;
    result.file.assign(data, length);
    result.tag = subset_tag(kept);
    for (unsigned char code : kept) result.widths[code] = parsed.widths[code];
    result.metrics.ascent = metric(parsed, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER);
    result.metrics.descent = metric(parsed, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER);
    result.metrics.cap_height = metric(parsed, HB_OT_METRICS_TAG_CAP_HEIGHT);
    result.metrics.bounding_box = bounding_box(parsed, kept);
    return result;
}

}  // namespace agente
