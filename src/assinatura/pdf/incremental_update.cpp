#include "assinatura/pdf/incremental_update.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assinatura/pdf/cross_reference.hpp"
#include "assinatura/pdf/object_syntax.hpp"
#include "assinatura/pdf/qpdf_errors.hpp"
#include "assinatura/pdf/signature_fields.hpp"
#include "assinatura/pdf/temporary_pdf.hpp"

namespace agente {
namespace {

std::string reference(int number, int generation) {
    return std::to_string(number) + " " + std::to_string(generation) + " R";
}

std::string reference(QPDFObjectHandle object) {
    return reference(object.getObjectID(), object.getGeneration());
}

// Entries to set in a dictionary, each with its value already written: an entry that exists is
// replaced where it stands, a new one goes at the end.
using Changes = std::vector<std::pair<std::string, std::string>>;

std::string dictionary_with(QPDFObjectHandle dict, const Changes& changes) {
    std::string out = "<<";
    std::vector<bool> used(changes.size(), false);
    auto write_entry = [&out](std::string_view key, std::string_view value) {
        out += ' ';
        write_name(out, key.substr(1));
        out += ' ';
        out += value;
    };
    for (auto& [key, item] : dict.ditems()) {
        auto change = std::find_if(changes.begin(), changes.end(),
                                   [&key](const auto& c) { return c.first == key; });
        if (change != changes.end()) {
            used[static_cast<std::size_t>(change - changes.begin())] = true;
            write_entry(key, change->second);
            continue;
        }
        if (!item.isIndirect() && item.isNull()) continue;  // the same as absent
        std::string value;
        write_value(value, item);
        write_entry(key, value);
    }
    for (std::size_t i = 0; i < changes.size(); ++i)
        if (!used[i]) write_entry(changes[i].first, changes[i].second);
    out += " >>";
    return out;
}

std::string array_with(QPDFObjectHandle array, std::string_view last) {
    std::string out = "[";
    for (QPDFObjectHandle& item : array.getArrayAsVector()) {
        write_value(out, item);
        out += ' ';
    }
    out += last;
    out += ']';
    return out;
}

enum class XrefForm { table, stream };

struct PreviousSection {
    long long offset = 0;  // the input's last startxref
    XrefForm form = XrefForm::table;
};

bool is_pdf_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// The section the input's last startxref points at, and its form: a classic table begins with
// the keyword xref, a stream with its object number. When the offset leads to neither, the form
// qpdf found is taken.
Result<PreviousSection> previous_section(std::string_view text, QPDFObjectHandle trailer) {
    const std::size_t keyword = text.rfind("startxref");
    if (keyword == std::string_view::npos)
        return fail("Erro ao gerar PDF temporário: startxref não encontrado no PDF assinado");
    std::size_t at = keyword + 9;
    while (at < text.size() && is_pdf_space(text[at])) ++at;
    PreviousSection section;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), section.offset);
    if (ec != std::errc() || section.offset < 0)
        return fail("Erro ao gerar PDF temporário: startxref inválido no PDF assinado");
    section.form =
        trailer.getKey("/Type").isNameAndEquals("/XRef") ? XrefForm::stream : XrefForm::table;
    if (static_cast<unsigned long long>(section.offset) < text.size()) {
        std::size_t start = static_cast<std::size_t>(section.offset);
        while (start < text.size() && is_pdf_space(text[start])) ++start;
        const std::string_view rest = text.substr(start);
        if (rest.starts_with("xref"))
            section.form = XrefForm::table;
        else if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9')
            section.form = XrefForm::stream;
    }
    return section;
}

struct NewObject {
    int generation = 0;
    std::string body;
};
using Updates = std::map<int, NewObject>;  // by object number

void put(Updates& updates, QPDFObjectHandle object, std::string body) {
    updates[object.getObjectID()] = {object.getGeneration(), std::move(body)};
}

struct Placed {
    std::size_t offset = 0;
    int generation = 0;
};

// Runs of consecutive object numbers: the subsections of the new section.
std::vector<std::pair<int, int>> subsections(const std::map<int, Placed>& placed) {
    std::vector<std::pair<int, int>> runs;  // (first, count)
    for (const auto& [number, unused] : placed) {
        if (!runs.empty() && runs.back().first + runs.back().second == number)
            ++runs.back().second;
        else
            runs.push_back({number, 1});
    }
    return runs;
}

void write_xref_table(std::string& out, const std::map<int, Placed>& placed) {
    out += "xref\n";
    char line[40];
    for (const auto& [first, count] : subsections(placed)) {
        out += std::to_string(first) + " " + std::to_string(count) + "\n";
        for (int n = first; n < first + count; ++n) {
            const Placed& p = placed.at(n);
            std::snprintf(line, sizeof line, "%010zu %05d n \n", p.offset, p.generation);
            out += line;
        }
    }
}

// The new section and its trailer (or stream dictionary), "startxref" and "%%EOF".
Result<void> write_section(std::string& out, std::map<int, Placed>& placed, int next,
                           QPDFObjectHandle previous_trailer, const PreviousSection& previous) {
    const std::size_t xref_offset = out.size();
    QPDFObjectHandle trailer = previous_trailer.shallowCopy();
    // The previous section's hidden-object stream belongs to it; readers reach it through Prev.
    trailer.removeKey("/XRefStm");
    trailer.replaceKey("/Prev", QPDFObjectHandle::newInteger(previous.offset));
    if (previous.form == XrefForm::stream) {
        if (xref_offset > 0xffffffffu)
            return fail(
                "Erro ao gerar PDF temporário: offset too large for the cross-reference "
                "stream");
        const int number = next++;
        placed[number] = {xref_offset, 0};
        std::string data;
        std::vector<long long> index;
        for (const auto& [first, count] : subsections(placed)) {
            index.push_back(first);
            index.push_back(count);
            for (int n = first; n < first + count; ++n) {
                const Placed& p = placed.at(n);
                append_big_endian(data, 1, 1);
                append_big_endian(data, p.offset, 4);
                append_big_endian(data, static_cast<std::uint64_t>(p.generation), 2);
            }
        }
        trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(next));
        write_xref_stream_object(out, trailer, number, data, integer_array(index));
        out += "\n";
    } else {
        // A trailer taken from a stream's dictionary keeps none of the stream's own entries.
        for (const char* key : {"/Type", "/W", "/Index", "/Length", "/Filter", "/DecodeParms"})
            trailer.removeKey(key);
        trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(next));
        write_xref_table(out, placed);
        out += "trailer\n";
        write_direct_value(out, trailer);
        out += '\n';
    }
    out += "startxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
    return {};
}

Result<TemporaryPdf> update(QPDF& document, std::span<const std::uint8_t> input,
                            std::chrono::system_clock::time_point now, SignatureKind kind) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    QPDFObjectHandle trailer = document.getTrailer();
    QPDFObjectHandle catalog = trailer.getKey("/Root");
    if (catalog.isNull() && !catalog.isIndirect()) return fail("Trailer não possui chave Root");
    if (!catalog.isIndirect()) return fail("Root não é uma referência");
    if (!catalog.isDictionary()) return fail("Catálogo não é um dicionário");
    auto previous = previous_section(text, trailer);
    if (!previous) return fail(std::move(previous.error()));

    // New objects go above the input's Size, and above any number its sections list.
    long long size =
        trailer.getKey("/Size").isInteger() ? trailer.getKey("/Size").getIntValue() : 0;
    for (const auto& [og, entry] : document.getXRefTable())
        size = std::max<long long>(size, og.getObj() + 1LL);
    // The same bound as the full rewrite: room above the input for the new objects, the
    // cross-reference stream and Size.
    if (size < 1 || size - 1 > MAX_INPUT_OBJECT_NUMBER)
        return fail("Erro ao gerar PDF temporário: " + std::string(TOO_HIGH_OBJECT_NUMBER));
    int next = static_cast<int>(size);
    const int field = next++;
    const int signature = next++;
    const std::string field_ref = reference(field, 0);

    Updates updates;
    Changes catalog_changes;
    // The form with the new field listed and SigFlags 3; a Fields array that is an object of its
    // own is updated as that object.
    auto form_with_field = [&](QPDFObjectHandle form) {
        QPDFObjectHandle fields = form.getKey("/Fields");
        Changes changes;
        if (fields.isArray() && fields.isIndirect())
            put(updates, fields, array_with(fields, field_ref));
        else
            changes.push_back({"/Fields", fields.isArray() ? array_with(fields, field_ref)
                                                           : "[" + field_ref + "]"});
        changes.push_back({"/SigFlags", "3"});
        return dictionary_with(form, changes);
    };
    QPDFObjectHandle acroform = catalog.getKey("/AcroForm");
    if (acroform.isIndirect()) {
        // A reference to something other than a form is left alone: the field joins no form.
        if (acroform.isDictionary() && acroform.getObjGen() != catalog.getObjGen())
            put(updates, acroform, form_with_field(acroform));
    } else if (acroform.isDictionary()) {
        catalog_changes.push_back({"/AcroForm", form_with_field(acroform)});
    } else {
        const int created = next++;
        updates[created] = {0, "<< /Fields [" + field_ref + "] /SigFlags 3 >>"};
        catalog_changes.push_back({"/AcroForm", reference(created, 0)});
    }

    std::string page_ref = reference(catalog);
    if (auto page = first_page(catalog)) {
        page_ref = reference(*page);
        QPDFObjectHandle annots = page->getKey("/Annots");
        if (annots.isArray() && annots.isIndirect())
            put(updates, annots, array_with(annots, field_ref));
        else
            put(updates, *page,
                dictionary_with(*page, {{"/Annots", annots.isArray() ? array_with(annots, field_ref)
                                                                     : "[" + field_ref + "]"}}));
    }
    if (!catalog_changes.empty()) put(updates, catalog, dictionary_with(catalog, catalog_changes));

    std::string field_body = "<< /Type /Annot /Subtype /Widget /FT /Sig /T ";
    write_literal_string(field_body, free_field_name(catalog));
    field_body += " /V " + reference(signature, 0) + " /P " + page_ref + " /Rect [0 0 0 0] >>";
    updates[field] = {0, std::move(field_body)};
    SignatureBody signature_body = signature_dictionary(now, kind);
    updates[signature] = {0, std::move(signature_body.text)};

    std::string out;
    std::size_t expected = input.size() + 4096;
    for (const auto& [number, object] : updates) expected += object.body.size() + 64;
    // The signed file's Base64 form is later written over this buffer: room for it up front.
    out.reserve((expected + 2) / 3 * 4 + 64);
    out.append(text);
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += '\n';
    std::map<int, Placed> placed;
    std::size_t signature_base = 0;
    for (const auto& [number, object] : updates) {
        placed[number] = {out.size(), object.generation};
        out += std::to_string(number) + " " + std::to_string(object.generation) + " obj\n";
        if (number == signature) signature_base = out.size();
        out += object.body;
        out += "\nendobj\n";
    }
    if (auto written = write_section(out, placed, next, trailer, *previous); !written)
        return fail(std::move(written.error()));
    return TemporaryPdf{std::move(out),
                        {signature_base + signature_body.slot.byte_range,
                         signature_base + signature_body.slot.contents}};
}

}  // namespace

Result<TemporaryPdf> prepare_incremental_update(QPDF& document, std::span<const std::uint8_t> input,
                                                std::chrono::system_clock::time_point now,
                                                SignatureKind kind) {
    try {
        return update(document, input, now, kind);
    } catch (const std::exception& e) {
        return fail("Erro ao gerar PDF temporário: " + qpdf_error_text(e));
    }
}

}  // namespace agente
