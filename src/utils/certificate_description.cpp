/*
 * Turns the store's certificates into the records a page lists. The common name is split at its
 * first ':' into a holder name, trimmed of Unicode white space, and a document made of the numeric
 * code points after the colon. That document is grouped as a CPF or CNPJ when it is 11 or 14 ASCII
 * digits. A local UTF-8 decoder feeds every per-character test and reads each malformed byte as
 * U+FFFD, so every scan advances. Listing describes each certificate and keeps those whose trimmed
 * name and document are non-blank and not a placeholder, compared lower-cased.
 */
#include "utils/certificate_description.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace agente {
namespace {

// An inclusive code point range; the binary search in is_numeric relies on NUMERIC being sorted by
// first with no overlaps.
struct Range {
    char32_t first, last;
};
constexpr Range NUMERIC[] = {
#include "utils/numeric_ranges.inc"
};

bool is_numeric(char32_t c) {
    // upper_bound finds the first range starting after c, and c is numeric only when the range
    // before it reaches c. With hypothetical ranges [0x30,0x39] and [0x660,0x669], c = 0x35 stops
    // at the second range, and the first covers it.
    const auto it = std::upper_bound(std::begin(NUMERIC), std::end(NUMERIC), c,
                                     [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(NUMERIC) && c <= std::prev(it)->last;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// One code point of UTF-8 at `pos`, advancing it; a malformed byte reads as U+FFFD (neither white
// space nor numeric), one byte long.
char32_t decode(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // extra stays -1 for a continuation byte, for 0xC0 and 0xC1 and for 0xF5 to 0xFF, which are
    // all read as one U+FFFD.
    int extra = -1;
    char32_t c = 0, minimum = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, c = lead & 0x07, minimum = 0x10000;
    }
    // This catches a sequence cut short by the end of the text. With extra 2 and only two bytes
    // left from pos, size - pos is 2, which is not more than extra.
    if (extra < 0 || text.size() - pos <= static_cast<std::size_t>(extra)) {
        ++pos;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[pos + k]);
        // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
        // start.
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = c << 6 | (next & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past U+10FFFF from an F4
    // lead, and UTF-16 surrogates.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return c;
}

// begin takes the start of the first non-blank code point and end the byte after the last one. An
// empty or all-blank text leaves begin >= end, which gives an empty view.
std::string_view trim(std::string_view text) {
    // Find the first and one-past-last code points that are not white space.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (!is_white_space(decode(text, pos))) {
            begin = std::min(begin, at);
            end = pos;
        }
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// Whether `text` lower-cases (Unicode) to `lower`. The only targets are the two placeholders,
// whose letters are ASCII and "ã"; no code point outside ASCII and Latin-1 lower-cases to any
// of them, so lower-casing those two blocks decides equality exactly.
bool lowers_to(std::string_view text, std::string_view lower) {
    std::string folded;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        char32_t c = decode(text, pos);
        // A–Z and the Latin-1 capitals 0xC0 to 0xDE except 0xD7 move up 0x20. For example, Ã
        // (0xC3) becomes ã (0xE3).
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
        if (c < 0x80) {
            folded.push_back(static_cast<char>(c));
        } else if (c < 0x100 && c >= 0xC0) {
            folded.push_back(static_cast<char>(0xC0 | c >> 6));
            folded.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Any other code point, including the U+FFFD of a malformed byte, is appended as its
            // original bytes.
            folded.append(text.substr(at, pos - at));
        }
    }
    return folded == lower;
}

// For example, "12345678901" gives "123.456.789-01", and "12345678000195" gives
// "12.345.678/0001-95".
std::string group(std::string_view digits) {
    // Grouping cuts at fixed positions, which are character positions only when every digit is
    // one byte; other digit texts are left as they are.
    const bool ascii = std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    std::string out;
    if (ascii && digits.size() == 11) {
        out.append(digits.substr(0, 3)).append(".").append(digits.substr(3, 3)).append(".");
        out.append(digits.substr(6, 3)).append("-").append(digits.substr(9, 2));
    } else if (ascii && digits.size() == 14) {
        out.append(digits.substr(0, 2)).append(".").append(digits.substr(2, 3)).append(".");
        out.append(digits.substr(5, 3)).append("/").append(digits.substr(8, 4)).append("-");
        out.append(digits.substr(12, 2));
    } else {
        out.assign(digits);
    }
    return out;
}

// Stored when the common name has no colon; is_listable_certificate keeps such a record out of the
// listing.
constexpr std::string_view NO_NAME = "Nome não encontrado";
constexpr std::string_view NO_DOCUMENT = "Documento não encontrado";

}  // namespace

CertificateInfo describe_store_certificate(const StoreCertificate& certificate) {
    CertificateInfo info;
    const std::string_view cn = certificate.common_name;
    // Only the first ':' splits; any later colon falls into rest and is dropped as non-numeric.
    if (const auto colon = cn.find(':'); colon == std::string_view::npos) {
        info.nome = NO_NAME;
        info.documento = NO_DOCUMENT;
    } else {
        info.nome = trim(cn.substr(0, colon));
        const std::string_view rest = cn.substr(colon + 1);
        std::string digits;
        // Digits are kept as their original UTF-8 bytes, so a non-ASCII numeral makes group leave
        // the text ungrouped.
        for (std::size_t pos = 0; pos < rest.size();) {
            const std::size_t at = pos;
            if (is_numeric(decode(rest, pos))) digits.append(rest.substr(at, pos - at));
        }
        info.documento = group(digits);
    }
    // Validity, Base64 and serial are copied unchanged, whether or not the name was found.
    info.validade = certificate.validade;
    info.base64 = certificate.base64;
    info.serial = certificate.serial;
    return info;
}

bool is_listable_certificate(const CertificateInfo& info) {
    // Trimmed here too, so a name or document of only white space counts as blank whatever
    // describe produced it.
    const std::string_view nome = trim(info.nome);
    const std::string_view documento = trim(info.documento);
    return !nome.empty() && !documento.empty() && !lowers_to(nome, "nome não encontrado") &&
           !lowers_to(documento, "documento não encontrado");
}

std::vector<CertificateInfo> listable_certificates(
    const std::vector<StoreCertificate>& certificates,
    const std::function<CertificateInfo(const StoreCertificate&)>& describe,
    const std::function<bool(const CertificateInfo&)>& listable) {
    // One pass describes and filters, moving each kept record. The reserve covers the case where
    // every certificate is listed.
    std::vector<CertificateInfo> listed;
    listed.reserve(certificates.size());
    for (const auto& certificate : certificates) {
        CertificateInfo info = describe(certificate);
        if (listable(info)) listed.push_back(std::move(info));
    }
    return listed;
}

}  // namespace agente
