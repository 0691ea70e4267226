/*
 * Reads the raw PDF route's query string and checks its content type. read_pdf_query splits the
 * part between '?' and '#' on '&', form-decodes each name, and keeps only serial and formato. It
 * fails on a repeat, a broken escape in their values or a missing serial. is_pdf_media_type
 * compares the lowercased essence before any ';'.
 */
#include "http/pdf_query.hpp"

#include "utils/text.hpp"

namespace agente::http {
namespace {

std::optional<std::string> form_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // An escape needs two characters after '%': in "a%4" i is 1 and 1 + 2 >= 3, so
            // decoding fails.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

Result<PdfQuery> read_pdf_query(std::string_view target) {
    const std::size_t mark = target.find('?');
    std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    query = query.substr(0, query.find('#'));
    std::optional<std::string> serial, format;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        auto name = form_decoded(pair.substr(0, eq));
        // A name that does not decode cannot be serial or formato, so the pair is skipped rather
        // than failed.
        if (!name) continue;
        std::optional<std::string>* slot = *name == "serial"    ? &serial
                                           : *name == "formato" ? &format
                                                                : nullptr;
        if (!slot) continue;
        if (*slot) return fail("Parâmetro " + *name + " repetido");
        // A pair with no '=' gives an empty value, so a bare "serial" sets serial to the empty
        // string.
        auto value = form_decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (!value) return fail("Parâmetro " + *name + " com codificação inválida");
        *slot = std::move(*value);
    }
    if (!serial) return fail(std::string("Parâmetro serial ausente"));
    return PdfQuery{std::move(*serial), std::move(format)};
}

bool is_pdf_media_type(std::string_view content_type) {
    const std::string_view essence =
        trim_spaces_and_tabs(content_type.substr(0, content_type.find(';')));
    return ascii_lowercase(essence) == "application/pdf";
}

}  // namespace agente::http
