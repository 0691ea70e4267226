#include "assinatura/pdf/signature_preparation.hpp"

#include <ctime>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "assinatura/pdf/object_syntax.hpp"
#include "assinatura/pdf/qpdf_errors.hpp"
#include "assinatura/pdf/signature_fields.hpp"
#include "assinatura/pdf/temporary_pdf.hpp"
#include "utils/utc_time.hpp"

namespace agente {
namespace {

std::string reference(int number, int generation = 0) {
    return std::to_string(number) + " " + std::to_string(generation) + " R";
}

// The catalog as the trailer's Root names it, or the failure text when Root is missing or not a
// reference, or the catalog cannot be read or is not a dictionary.
Result<QPDFObjectHandle> catalog_of(QPDF& document) {
    QPDFObjectHandle root = document.getTrailer().getKey("/Root");
    if (root.isNull() && !root.isIndirect()) return fail("Trailer não possui chave Root");
    if (!root.isIndirect()) return fail("Root não é uma referência");
    QPDFObjectHandle catalog;
    try {
        catalog = document.getObject(root.getObjGen());
        if (catalog.isNull())
            return fail("Erro ao obter objeto catálogo: A required object was not found");
    } catch (const std::exception& e) {
        return fail("Erro ao obter objeto catálogo: " + qpdf_error_text(e));
    }
    if (!catalog.isDictionary()) return fail("Catálogo não é um dicionário");
    return catalog;
}

}  // namespace

// Fully qualified names of every field under `fields` (an AcroForm's Fields, Kids included).
static void collect_field_names(QPDFObjectHandle fields, const std::string& prefix,
                                std::set<QPDFObjGen>& seen, std::set<std::string>& names,
                                std::size_t depth) {
    if (!fields.isArray() || depth > input_limits::MAX_FIELD_DEPTH) return;
    for (QPDFObjectHandle& field : fields.getArrayAsVector()) {
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) continue;
        if (!field.isDictionary()) continue;
        std::string name = prefix;
        QPDFObjectHandle partial = field.getKey("/T");
        if (partial.isString()) {
            if (!name.empty()) name += '.';
            name += partial.getUTF8Value();
            names.insert(name);
        }
        collect_field_names(field.getKey("/Kids"), name, seen, names, depth + 1);
    }
}

std::string free_field_name(QPDFObjectHandle catalog) {
    std::set<QPDFObjGen> seen;
    std::set<std::string> names;
    QPDFObjectHandle acroform = catalog.getKey("/AcroForm");
    if (acroform.isDictionary())
        collect_field_names(acroform.getKey("/Fields"), "", seen, names, 0);
    for (int k = 1;; ++k) {
        std::string name = "Signature" + std::to_string(k);
        if (!names.contains(name)) return name;
    }
}

std::optional<QPDFObjectHandle> first_page(QPDFObjectHandle catalog) {
    std::vector<QPDFObjectHandle> pending{catalog.getKey("/Pages")};
    std::set<QPDFObjGen> seen;
    while (!pending.empty()) {
        QPDFObjectHandle node = pending.back();
        pending.pop_back();
        if (!node.isDictionary()) continue;
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (kids.isArray()) {
            std::vector<QPDFObjectHandle> items = kids.getArrayAsVector();
            pending.insert(pending.end(), items.rbegin(), items.rend());
        } else if (node.getKey("/Type").isNameAndEquals("/Page") && node.isIndirect()) {
            return node;
        }
    }
    return std::nullopt;
}

namespace {

void add_to_annotations(QPDFObjectHandle page, QPDFObjectHandle widget) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (annots.isArray())
        annots.appendItem(widget);  // the same array whether direct in the page or referred to
    else
        page.replaceKey("/Annots", QPDFObjectHandle::newArray({widget}));
}

QPDFObjectHandle new_indirect(QPDF& document, int expected_number) {
    QPDFObjectHandle object = document.makeIndirectObject(QPDFObjectHandle::newDictionary());
    if (object.getObjectID() != expected_number)
        throw std::runtime_error("object number " + std::to_string(object.getObjectID()) +
                                 " given where " + std::to_string(expected_number) +
                                 " was expected");
    return object;
}

}  // namespace

SignatureBody signature_dictionary(std::chrono::system_clock::time_point now, SignatureKind kind) {
    SignatureBody body;
    std::string& out = body.text;
    out += "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /";
    out += sub_filter(kind);
    out += " /M ";
    write_literal_string(out, signing_time_text(now));
    out +=
        " /Name (Assinatura Digital) /Reason (Documento assinado digitalmente)"
        " /Location (Brasil) /ByteRange [0 ";
    body.slot.byte_range = out.size();
    // Filled in place once the file's length is known; fixed width keeps every offset valid.
    for (int i = 0; i < 3; ++i) {
        if (i) out += ' ';
        out += std::string(BYTE_RANGE_WIDTH - 1, ' ') + "0";
    }
    out += "] /Contents ";
    body.slot.contents = out.size();
    out += '<' + std::string(RESERVED_DIGITS, '0') + '>';
    out += " >>";
    return body;
}

namespace {

Result<TemporaryPdf> prepare(QPDF& document, std::chrono::system_clock::time_point now,
                             SignatureKind kind) {
    // N: qpdf counts every object it knows, including numbers that are only referred to, so N+1
    // and up never capture a dangling reference of the input.
    const std::size_t count = document.getObjectCount();
    if (count > static_cast<std::size_t>(MAX_INPUT_OBJECT_NUMBER))
        return fail("Erro ao gerar PDF temporário: " + std::string(TOO_HIGH_OBJECT_NUMBER));
    const int n = static_cast<int>(count);
    int counter = n + 2;

    auto catalog = catalog_of(document);
    if (!catalog) return fail(catalog.error());
    const QPDFObjGen catalog_ref = catalog->getObjGen();
    const std::string field_name = free_field_name(*catalog);

    QPDFObjectHandle field = new_indirect(document, n + 1);
    new_indirect(document, n + 2);

    std::vector<PreparedObject> prepared;
    // What the new objects and the changed ones refer to: all must be in the written file.
    std::vector<QPDFObjGen> referenced{catalog_ref, QPDFObjGen(n + 1, 0), QPDFObjGen(n + 2, 0)};
    QPDFObjectHandle acroform = catalog->getKey("/AcroForm");
    if (!acroform.isIndirect()) {
        counter = n + 3;
        QPDFObjectHandle created = new_indirect(document, n + 3);
        prepared.push_back({n + 3, "<< /Fields [" + reference(n + 1) + "] /SigFlags 3 >>"});
        auto again = catalog_of(document);
        if (!again) return fail(again.error());
        again->replaceKey("/AcroForm", created);
        referenced.push_back(created.getObjGen());
    } else if (acroform.isDictionary()) {
        referenced.push_back(acroform.getObjGen());
        QPDFObjectHandle fields = acroform.getKey("/Fields");
        if (fields.isArray() && !fields.isIndirect())
            fields.appendItem(field);
        else
            acroform.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
        acroform.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(3));
    }

    std::string page_ref = reference(catalog_ref.getObj(), catalog_ref.getGen());
    if (auto page = first_page(*catalog)) {
        page_ref = reference(page->getObjectID(), page->getGeneration());
        add_to_annotations(*page, field);
        referenced.push_back(page->getObjGen());
    }
    std::string field_body = "<< /Type /Annot /Subtype /Widget /FT /Sig /T ";
    write_literal_string(field_body, field_name);
    field_body += " /V " + reference(n + 2) + " /P " + page_ref + " /Rect [0 0 0 0] >>";
    prepared.push_back({n + 1, std::move(field_body)});

    SignatureBody signature = signature_dictionary(now, kind);
    prepared.push_back({n + 2, std::move(signature.text)});

    auto written = write_temporary_pdf(document, prepared, counter, referenced);
    if (!written) return fail("Erro ao gerar PDF temporário: " + written.error());
    const std::size_t base = written->prepared_offsets.back();
    return TemporaryPdf{std::move(written->bytes),
                        {base + signature.slot.byte_range, base + signature.slot.contents}};
}

}  // namespace

std::string signing_time_text(std::chrono::system_clock::time_point now) {
    return utc_text(now, "%Y%m%d%H%M%S+00'00'");
}

Result<TemporaryPdf> prepare_temporary_pdf(QPDF& document,
                                           std::chrono::system_clock::time_point now,
                                           SignatureKind kind) {
    try {
        return prepare(document, now, kind);
    } catch (const std::exception& e) {
        // qpdf may still stumble on a damaged object while the document is being changed.
        return fail("Erro ao gerar PDF temporário: " + qpdf_error_text(e));
    }
}

}  // namespace agente
