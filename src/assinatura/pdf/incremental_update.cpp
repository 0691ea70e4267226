#include "assinatura/pdf/incremental_update.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assinatura/pdf/cross_reference.hpp"
#include "assinatura/pdf/object_syntax.hpp"
#include "assinatura/pdf/previous_section.hpp"
#include "assinatura/pdf/qpdf_errors.hpp"
#include "assinatura/pdf/signature_fields.hpp"
#include "assinatura/pdf/temporary_pdf.hpp"

namespace agente {
namespace {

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

// The numbers the update gives its new objects: above the input's Size, and above any number its
// sections list.
struct Numbering {
    int field = 0;
    int signature = 0;
    int next = 0;  // the next one free
};

Result<Numbering> new_numbers(QPDF& document, bool stamped) {
    QPDFObjectHandle trailer = document.getTrailer();
    long long size =
        trailer.getKey("/Size").isInteger() ? trailer.getKey("/Size").getIntValue() : 0;
    for (const auto& [og, entry] : document.getXRefTable())
        size = std::max<long long>(size, og.getObj() + 1LL);
    // The same bound as the full rewrite: room above the input for the new objects, the
    // cross-reference stream and Size.
    // A stamp's objects lower the bound by their number.
    const int bound = MAX_INPUT_OBJECT_NUMBER - (stamped ? STAMP_OBJECT_COUNT : 0);
    if (size < 1 || size - 1 > bound)
        return fail("Erro ao gerar PDF temporário: " + std::string(TOO_HIGH_OBJECT_NUMBER));
    const int first = static_cast<int>(size);
    return Numbering{first, first + 1, first + 2};
}

struct NewObject {
    int generation = 0;
    std::string body;
};

// The objects the update writes, by number: the new ones and those it changes.
struct Updates {
    std::map<int, NewObject> objects;
    Changes catalog_changes;

    void put(QPDFObjectHandle object, std::string body) {
        objects[object.getObjectID()] = {object.getGeneration(), std::move(body)};
    }
};

// The form with the new field listed and SigFlags 3; a Fields array that is an object of its own
// is updated as that object.
std::string form_with_field(QPDFObjectHandle form, const std::string& field, Updates& updates) {
    QPDFObjectHandle fields = form.getKey("/Fields");
    Changes changes;
    if (fields.isArray() && fields.isIndirect())
        updates.put(fields, array_with(fields, field));
    else
        changes.push_back(
            {"/Fields", fields.isArray() ? array_with(fields, field) : "[" + field + "]"});
    changes.push_back({"/SigFlags", "3"});
    return dictionary_with(form, changes);
}

// The new field in the catalog's form, or in a form made for it; whether it is in one. A
// reference to something other than a form is left alone: the field joins no form.
bool add_to_form(QPDFObjectHandle catalog, Numbering& numbers, Updates& updates) {
    const std::string field = reference_text(numbers.field);
    QPDFObjectHandle acroform = catalog.getKey("/AcroForm");
    if (acroform.isIndirect()) {
        if (!acroform.isDictionary() || acroform.getObjGen() == catalog.getObjGen()) return false;
        updates.put(acroform, form_with_field(acroform, field, updates));
    } else if (acroform.isDictionary()) {
        updates.catalog_changes.push_back({"/AcroForm", form_with_field(acroform, field, updates)});
    } else {
        const int created = numbers.next++;
        updates.objects[created] = {0, new_form_body(numbers.field)};
        updates.catalog_changes.push_back({"/AcroForm", reference_text(created)});
    }
    return true;
}

// The widget in the Annots of the stamp's page, or the first page (the array updated as an
// object of its own when it is one); that page, if there is one.
std::optional<QPDFObjectHandle> add_to_page(QPDFObjectHandle catalog, const Stamp* stamp,
                                            const Numbering& numbers, Updates& updates) {
    auto page = stamp ? std::optional(stamp->placement.page) : first_page(catalog);
    if (!page) return std::nullopt;
    const std::string field = reference_text(numbers.field);
    QPDFObjectHandle annots = page->getKey("/Annots");
    if (annots.isArray() && annots.isIndirect())
        updates.put(annots, array_with(annots, field));
    else
        updates.put(*page,
                    dictionary_with(*page, {{"/Annots", annots.isArray() ? array_with(annots, field)
                                                                         : "[" + field + "]"}}));
    return page;
}

// The stamp's objects, numbered after the other new ones; the widget's entries that show it.
Result<std::string> add_stamp(const Stamp& stamp, Numbering& numbers, Updates& updates) {
    auto objects = stamp_objects(stamp, numbers.next);
    if (!objects) return fail(std::move(objects.error()));
    numbers.next += STAMP_OBJECT_COUNT;
    for (auto& [number, body] : objects->bodies) updates.objects[number] = {0, std::move(body)};
    return std::move(objects->widget_entries);
}

// Every object the update writes: the new field, its form and page changed to list it, the
// signature dictionary `signature` and the stamp's objects. Refused when the field would be in no
// form and on no page.
Result<Updates> changes(QPDFObjectHandle catalog, Numbering& numbers, const std::string& signature,
                        const Stamp* stamp) {
    Updates updates;
    const bool in_form = add_to_form(catalog, numbers, updates);
    const auto page = add_to_page(catalog, stamp, numbers, updates);
    if (auto findable = check_field_findable(in_form, page.has_value()); !findable)
        return fail(std::move(findable.error()));
    if (!updates.catalog_changes.empty())
        updates.put(catalog, dictionary_with(catalog, updates.catalog_changes));
    // A widget with no page names the catalog as its page, as readers need some P.
    const std::string page_ref = reference_text(page ? page->getObjGen() : catalog.getObjGen());
    std::string shown;
    if (stamp) {
        auto entries = add_stamp(*stamp, numbers, updates);
        if (!entries) return fail(std::move(entries.error()));
        shown = std::move(*entries);
    }
    updates.objects[numbers.field] = {
        0, widget_body(free_field_name(catalog), numbers.signature, page_ref, shown)};
    updates.objects[numbers.signature] = {0, signature};
    return updates;
}

// The input exactly as received, ended by a line end, in a buffer with room for the whole output:
// the signed file's Base64 form is later written over it.
std::string copy_input(std::string_view text, const Updates& updates) {
    std::size_t expected = text.size() + 4096;
    for (const auto& [number, object] : updates.objects) expected += object.body.size() + 64;
    std::string out;
    out.reserve((expected + 2) / 3 * 4 + 64);
    out.append(text);
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += '\n';
    return out;
}

// The updated objects in ascending order, listed in the new section; where the signature
// dictionary's body begins.
std::size_t write_updated_objects(std::string& out, const Updates& updates, int signature,
                                  CrossReferenceSection& section) {
    std::size_t signature_base = 0;
    for (const auto& [number, object] : updates.objects) {
        section.open_object(out, number, object.generation);
        if (number == signature) signature_base = out.size();
        out += object.body;
        close_object(out);
    }
    return signature_base;
}

// The new section in the previous one's form, with a trailer that keeps every entry of the loaded
// one, Size and Prev set; "startxref" and "%%EOF" and a line end. The only part of the file the
// rewrite writes otherwise.
Result<void> write_section(std::string& out, CrossReferenceSection& section, Numbering& numbers,
                           QPDFObjectHandle previous_trailer, const PreviousSection& previous) {
    QPDFObjectHandle trailer = previous_trailer.shallowCopy();
    // The previous section's hidden-object stream belongs to it; readers reach it through Prev.
    trailer.removeKey("/XRefStm");
    trailer.replaceKey("/Prev", QPDFObjectHandle::newInteger(previous.offset));
    const int stream_number = previous.form == XrefForm::stream ? numbers.next++ : 0;
    trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(numbers.next));
    if (auto written = section.write(out, previous.form, trailer, stream_number); !written)
        return fail("Erro ao gerar PDF temporário: " + written.error());
    out += '\n';
    return {};
}

// What the update holds, settled before a byte of it is written.
struct Plan {
    Numbering numbers;
    Updates updates;
    SignatureBody signature;
};

Result<Plan> plan_update(QPDF& document, std::chrono::system_clock::time_point now,
                         SignatureKind kind, const Stamp* stamp) {
    auto catalog = catalog_of(document);
    if (!catalog) return fail(std::move(catalog.error()));
    auto numbers = new_numbers(document, stamp != nullptr);
    if (!numbers) return fail(std::move(numbers.error()));
    SignatureBody signature = signature_dictionary(now, kind);
    auto updates = changes(*catalog, *numbers, signature.text, stamp);
    if (!updates) return fail(std::move(updates.error()));
    return Plan{*numbers, std::move(*updates), std::move(signature)};
}

// Appends the update to `out`, whose first byte is at `base` in the file; the slot's offsets
// count from the file's start.
Result<TemporaryPdf> write_update(std::string out, std::uint64_t base, Plan& plan, QPDF& document,
                                  const PreviousSection& previous) {
    CrossReferenceSection section(XrefHoles::left_out, base);
    const std::size_t signature_base =
        write_updated_objects(out, plan.updates, plan.numbers.signature, section);
    if (auto written = write_section(out, section, plan.numbers, document.getTrailer(), previous);
        !written)
        return fail(std::move(written.error()));
    const std::size_t at = static_cast<std::size_t>(base) + signature_base;
    return TemporaryPdf{std::move(out),
                        {at + plan.signature.slot.byte_range, at + plan.signature.slot.contents},
                        QPDFObjGen(plan.numbers.field, 0)};
}

Result<TemporaryPdf> update(QPDF& document, std::span<const std::uint8_t> input,
                            std::chrono::system_clock::time_point now, SignatureKind kind,
                            const Stamp* stamp) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto previous = previous_section(document, text);
    if (!previous) return fail(std::move(previous.error()));
    auto plan = plan_update(document, now, kind, stamp);
    if (!plan) return fail(std::move(plan.error()));
    return write_update(copy_input(text, plan->updates), 0, *plan, document, *previous);
}

Result<TemporaryPdf> appended_update(QPDF& document, const UpdateInput& input,
                                     std::chrono::system_clock::time_point now, SignatureKind kind,
                                     const Stamp* stamp) {
    auto previous = previous_section(document, input);
    if (!previous) return fail(std::move(previous.error()));
    auto plan = plan_update(document, now, kind, stamp);
    if (!plan) return fail(std::move(plan.error()));
    std::string storage;
    const std::string_view last =
        input.size() == 0 ? std::string_view{} : input.read(input.size() - 1, 1, storage);
    std::string out;
    if (last.empty() || (last[0] != '\n' && last[0] != '\r')) out += '\n';
    return write_update(std::move(out), input.size(), *plan, document, *previous);
}

}  // namespace

Result<TemporaryPdf> prepare_incremental_update(QPDF& document, std::span<const std::uint8_t> input,
                                                std::chrono::system_clock::time_point now,
                                                SignatureKind kind, const Stamp* stamp) {
    try {
        return update(document, input, now, kind, stamp);
    } catch (const std::exception& e) {
        return fail("Erro ao gerar PDF temporário: " + qpdf_error_text(e));
    }
}

Result<TemporaryPdf> prepare_appended_update(QPDF& document, const UpdateInput& input,
                                             std::chrono::system_clock::time_point now,
                                             SignatureKind kind) {
    try {
        return appended_update(document, input, now, kind, nullptr);
    } catch (const std::exception& e) {
        return fail("Erro ao gerar PDF temporário: " + qpdf_error_text(e));
    }
}

}  // namespace agente
