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

// N: qpdf counts every object it knows, including numbers that are only referred to, so N+1
// and up never capture a dangling reference of the input.
// A stamp's objects lower the bound by their number.
Result<int> highest_input_number(QPDF& document, bool stamped) {
    const std::size_t count = document.getObjectCount();
    if (count >
        static_cast<std::size_t>(MAX_INPUT_OBJECT_NUMBER - (stamped ? STAMP_OBJECT_COUNT : 0)))
        return fail("Erro ao gerar PDF temporário: " + std::string(TOO_HIGH_OBJECT_NUMBER));
    return static_cast<int>(count);
}

// What the rewrite adds: the field N+1, the signature N+2, a form N+3 when the catalog has none
// by reference; the bodies laid out, and every object the changes refer to.
struct Additions {
    std::vector<PreparedObject> prepared;
    std::vector<QPDFObjGen> referenced;
    int counter = 0;  // the highest number in use
    bool in_form = false;
};

// The new field listed in the catalog's form, or in a form made for it. A reference to something
// other than a form is left alone: the field joins no form.
void add_to_form(QPDF& document, QPDFObjectHandle catalog, QPDFObjectHandle field, int n,
                 Additions& additions) {
    QPDFObjectHandle acroform = catalog.getKey("/AcroForm");
    if (!acroform.isIndirect()) {
        additions.counter = n + 3;
        QPDFObjectHandle created = new_indirect(document, n + 3);
        additions.prepared.push_back({n + 3, new_form_body(n + 1)});
        catalog.replaceKey("/AcroForm", created);
        additions.referenced.push_back(created.getObjGen());
        additions.in_form = true;
    } else if (acroform.isDictionary()) {
        additions.referenced.push_back(acroform.getObjGen());
        QPDFObjectHandle fields = acroform.getKey("/Fields");
        if (fields.isArray() && !fields.isIndirect())
            fields.appendItem(field);
        else
            acroform.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
        acroform.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(3));
        additions.in_form = true;
    }
}

// The widget on the stamp's page, or the first page, if there is one; that page.
std::optional<QPDFObjGen> add_to_page(QPDFObjectHandle catalog, QPDFObjectHandle field,
                                      const Stamp* stamp, Additions& additions) {
    auto page = stamp ? std::optional(stamp->placement.page) : first_page(catalog);
    if (!page) return std::nullopt;
    add_to_annotations(*page, field);
    additions.referenced.push_back(page->getObjGen());
    return page->getObjGen();
}

// The stamp's objects, numbered after every other new one.
Result<std::string> add_stamp(QPDF& document, const Stamp& stamp, Additions& additions) {
    const int first = additions.counter + 1;
    auto objects = stamp_objects(stamp, first);
    if (!objects) return fail(std::move(objects.error()));
    for (auto& [number, body] : objects->bodies) {
        new_indirect(document, number);
        additions.prepared.push_back({number, std::move(body)});
    }
    additions.counter = first + STAMP_OBJECT_COUNT - 1;
    return std::move(objects->widget_entries);
}

Result<TemporaryPdf> prepare(QPDF& document, std::chrono::system_clock::time_point now,
                             SignatureKind kind, const Stamp* stamp) {
    auto n = highest_input_number(document, stamp != nullptr);
    if (!n) return fail(std::move(n.error()));
    auto catalog = catalog_of(document);
    if (!catalog) return fail(catalog.error());
    const std::string field_name = free_field_name(*catalog);
    QPDFObjectHandle field = new_indirect(document, *n + 1);
    new_indirect(document, *n + 2);

    Additions additions{
        {}, {catalog->getObjGen(), field.getObjGen(), QPDFObjGen(*n + 2, 0)}, *n + 2};
    add_to_form(document, *catalog, field, *n, additions);
    const auto page = add_to_page(*catalog, field, stamp, additions);
    if (auto findable = check_field_findable(additions.in_form, page.has_value()); !findable)
        return fail(std::move(findable.error()));
    // A widget with no page names the catalog as its page, as readers need some P.
    const std::string page_ref = reference_text(page.value_or(catalog->getObjGen()));
    std::string shown;
    if (stamp) {
        auto entries = add_stamp(document, *stamp, additions);
        if (!entries) return fail(std::move(entries.error()));
        shown = std::move(*entries);
    }
    additions.prepared.push_back({*n + 1, widget_body(field_name, *n + 2, page_ref, shown)});
    SignatureBody signature = signature_dictionary(now, kind);
    additions.prepared.push_back({*n + 2, std::move(signature.text)});

    auto written =
        write_temporary_pdf(document, additions.prepared, additions.counter, additions.referenced);
    if (!written) return fail("Erro ao gerar PDF temporário: " + written.error());
    const std::size_t base = written->prepared_offsets.back();
    return TemporaryPdf{std::move(written->bytes),
                        {base + signature.slot.byte_range, base + signature.slot.contents},
                        field.getObjGen()};
}

}  // namespace

std::string signing_time_text(std::chrono::system_clock::time_point now) {
    return utc_text(now, "%Y%m%d%H%M%S+00'00'");
}

Result<TemporaryPdf> prepare_temporary_pdf(QPDF& document,
                                           std::chrono::system_clock::time_point now,
                                           SignatureKind kind, const Stamp* stamp) {
    try {
        return prepare(document, now, kind, stamp);
    } catch (const std::exception& e) {
        // qpdf may still stumble on a damaged object while the document is being changed.
        return fail("Erro ao gerar PDF temporário: " + qpdf_error_text(e));
    }
}

}  // namespace agente
