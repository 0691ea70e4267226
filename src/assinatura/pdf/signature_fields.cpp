/*
 * Reads a loaded qpdf document to tell whether it is already signed or certified against changes,
 * and builds the text of a new signature field. carries_signature looks for a catalog Perms
 * dictionary or a Sig form field whose value is a dictionary. holds_signature_dictionary looks
 * through every object for a signature or time-stamp dictionary. certification_forbids_changes
 * reads the DocMDP permission. The rest supplies the pieces a writer puts together: a free field
 * name, the first page, the catalog, and the bodies of the signature dictionary, widget and new
 * form, with slot offsets measured inside the signature dictionary's own text.
 */
#include "assinatura/pdf/signature_fields.hpp"

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "assinatura/pdf/input_bounds.hpp"
#include "assinatura/pdf/object_syntax.hpp"
#include "assinatura/pdf/qpdf_errors.hpp"
#include "assinatura/pdf/raw_scanner.hpp"
#include "assinatura/pdf/signature_preparation.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

using input_limits::MAX_FIELD_DEPTH;
using input_limits::MAX_FIELDS_VISITED;

QPDFObjectHandle catalog_dictionary(QPDF& document) {
    QPDFObjectHandle root = document.getTrailer().getKey("/Root");
    // A missing or non-dictionary Root becomes null, so a caller's single isDictionary test
    // rejects both.
    return root.isDictionary() ? root : QPDFObjectHandle::newNull();
}

// What the search for a signed field found. A search cut short by a bound may have missed one.
enum class FieldSearch { no_signed_field, signed_field, unfinished };

// An explicit stack walks the field tree depth first, so deep Kids do not grow the call stack.
FieldSearch search_signed_field(QPDFObjectHandle fields) {
    struct Pending {
        QPDFObjectHandle field;
        bool signature_type;  // FT Sig, possibly inherited from a parent
        std::size_t depth;
    };
    std::vector<Pending> pending;
    bool cut_short = false;
    auto push_kids = [&](QPDFObjectHandle kids, bool signature_type, std::size_t depth) {
        // Empty or non-array Kids just end the branch. Non-empty Kids past MAX_FIELD_DEPTH are not
        // read, and the search is marked cut short instead.
        if (!kids.isArray() || kids.getArrayNItems() == 0) return;
        if (depth > MAX_FIELD_DEPTH) {
            cut_short = true;
            return;
        }
        for (QPDFObjectHandle& kid : kids.getArrayAsVector())
            pending.push_back({kid, signature_type, depth});
    };
    push_kids(fields, false, 0);
    std::set<QPDFObjGen> seen;
    for (std::size_t visited = 0; !pending.empty(); ++visited) {
        // Every popped item counts, duplicates and non-dictionaries included, so a huge flat
        // Fields array also ends as unfinished.
        if (visited == MAX_FIELDS_VISITED) return FieldSearch::unfinished;
        Pending item = std::move(pending.back());
        pending.pop_back();
        QPDFObjectHandle field = item.field;
        // A field reached twice through shared or cyclic references is looked at once.
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) continue;
        if (!field.isDictionary()) continue;
        QPDFObjectHandle type = field.getKey("/FT");
        // A field's own FT overrides the inherited one: a /Tx child under a /Sig parent is no
        // signature field, while a child without FT inherits /Sig.
        const bool signature_type = type.isName() ? type.getName() == "/Sig" : item.signature_type;
        // An unsigned Sig field has no V, or one that is no dictionary, and its kids are still
        // searched.
        if (signature_type && field.getKey("/V").isDictionary()) return FieldSearch::signed_field;
        push_kids(field.getKey("/Kids"), signature_type, item.depth + 1);
    }
    return cut_short ? FieldSearch::unfinished : FieldSearch::no_signed_field;
}

// A signature or document time-stamp dictionary: what a reader verifies over its byte ranges.
bool is_signature_dictionary(QPDFObjectHandle object) {
    if (!object.isDictionary()) return false;
    QPDFObjectHandle type = object.getKey("/Type");
    return (type.isNameAndEquals("/Sig") || type.isNameAndEquals("/DocTimeStamp")) &&
           object.hasKey("/Contents") && object.hasKey("/ByteRange");
}

// Whether `object` is a signature dictionary or holds one among its direct values, however deep.
// Indirect values are objects of their own, looked at once each by the caller.
bool holds_signature_dictionary(QPDFObjectHandle object) {
    // For a stream only its dictionary is looked at, never its data.
    std::vector<QPDFObjectHandle> pending{object.isStream() ? object.getDict() : object};
    while (!pending.empty()) {
        QPDFObjectHandle value = std::move(pending.back());
        pending.pop_back();
        if (is_signature_dictionary(value)) return true;
        if (value.isDictionary()) {
            for (auto [key, item] : value.ditems())
                if (!item.isIndirect()) pending.push_back(item);
        } else if (value.isArray()) {
            for (QPDFObjectHandle& item : value.getArrayAsVector())
                if (!item.isIndirect()) pending.push_back(item);
        }
    }
    return false;
}

}  // namespace

bool carries_signature(QPDF& document) {
    try {
        QPDFObjectHandle catalog = catalog_dictionary(document);
        if (!catalog.isDictionary()) return false;
        // A Perms dictionary alone counts as signed, whatever it holds.
        if (catalog.getKey("/Perms").isDictionary()) return true;
        QPDFObjectHandle acroform = catalog.getKey("/AcroForm");
        // An unfinished search counts as signed as well, since it may have missed a signed field.
        return acroform.isDictionary() &&
               search_signed_field(acroform.getKey("/Fields")) != FieldSearch::no_signed_field;
    } catch (const std::exception&) {
        // A form that cannot be read is not taken for a signed one; the rewrite reports it.
        return false;
    }
}

bool holds_signature_dictionary(QPDF& document, std::span<const std::uint8_t> bytes) {
    // The walk over every object runs only when the raw bytes write the name ByteRange somewhere.
    if (!name_appears(bytes, "ByteRange")) return false;
    for (QPDFObjectHandle& object : document.getAllObjects())
        if (holds_signature_dictionary(object)) return true;
    return false;
}

bool certification_forbids_changes(QPDF& document) {
    try {
        QPDFObjectHandle catalog = catalog_dictionary(document);
        if (!catalog.isDictionary()) return false;
        QPDFObjectHandle perms = catalog.getKey("/Perms");
        if (!perms.isDictionary()) return false;
        QPDFObjectHandle references = perms.getKey("/DocMDP").getKey("/Reference");
        // A missing DocMDP or Reference ends here with false.
        if (!references.isArray()) return false;
        for (QPDFObjectHandle& reference : references.getArrayAsVector()) {
            if (!reference.isDictionary() ||
                !reference.getKey("/TransformMethod").isNameAndEquals("/DocMDP"))
                continue;
            // P defaults to 2 (filling in forms and signing allowed).
            QPDFObjectHandle p = reference.getKey("/TransformParams").getKey("/P");
            // Only P 1 forbids changes. P 2 or 3, a missing P or a non-integer one let signing go
            // on.
            if (p.isInteger() && p.getIntValue() == 1) return true;
        }
    } catch (const std::exception& e) {
        // Damage the loader let through. The signature goes on as if changes were allowed: it is
        // appended as an update, so the certification's own bytes stay intact, and a reader that
        // cannot read the permission cannot hold the new signature to it either.
        trace("Permissões de certificação ilegíveis, tratadas como permitindo assinaturas: " +
              qpdf_error_text(e));
    }
    return false;
}

}  // namespace agente

// The new field's pieces, the same in the full rewrite and in the incremental update.
namespace agente {
namespace {

// Fully qualified names of every field under `fields` (an AcroForm's Fields, Kids included).
void collect_field_names(QPDFObjectHandle fields, const std::string& prefix,
                         std::set<QPDFObjGen>& seen, std::set<std::string>& names,
                         std::size_t depth) {
    // The depth bound ends recursion on deep or cyclic Kids.
    if (!fields.isArray() || depth > input_limits::MAX_FIELD_DEPTH) return;
    for (QPDFObjectHandle& field : fields.getArrayAsVector()) {
        // `seen` is shared by the whole walk, so a field reached by a second path is skipped along
        // with the names under it.
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) continue;
        if (!field.isDictionary()) continue;
        // A field without T passes its parent's name on: parent "a", an untitled child and a
        // grandchild "b" give "a.b".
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

}  // namespace

std::string free_field_name(QPDFObjectHandle catalog) {
    std::set<QPDFObjGen> seen;
    std::set<std::string> names;
    QPDFObjectHandle acroform = catalog.getKey("/AcroForm");
    if (acroform.isDictionary())
        collect_field_names(acroform.getKey("/Fields"), "", seen, names, 0);
    // The first unused SignatureN from 1: with Signature1 and Signature2 taken, Signature3. The
    // set is finite, so the loop ends.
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
            // Kids go on the stack reversed so the first kid is popped first, which gives document
            // order.
            pending.insert(pending.end(), items.rbegin(), items.rend());
        } else if (node.getKey("/Type").isNameAndEquals("/Page") && node.isIndirect()) {
            return node;
        }
    }
    return std::nullopt;
}

Result<QPDFObjectHandle> catalog_of(QPDF& document) {
    QPDFObjectHandle root = document.getTrailer().getKey("/Root");
    // A null, non-indirect Root means the key is missing; any other direct Root gets its own
    // message.
    if (root.isNull() && !root.isIndirect()) return fail("Trailer não possui chave Root");
    if (!root.isIndirect()) return fail("Root não é uma referência");
    QPDFObjectHandle catalog;
    try {
        catalog = document.getObject(root.getObjGen());
        // An absent object reads as null and is reported in qpdf's wording.
        if (catalog.isNull())
            return fail("Erro ao obter objeto catálogo: A required object was not found");
    } catch (const std::exception& e) {
        return fail("Erro ao obter objeto catálogo: " + qpdf_error_text(e));
    }
    if (!catalog.isDictionary()) return fail("Catálogo não é um dicionário");
    return catalog;
}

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
    // Both slot offsets are positions within body.text.
    body.slot.byte_range = out.size();
    // Filled in place once the file's length is known; fixed width keeps every offset valid.
    for (int i = 0; i < 3; ++i) {
        if (i) out += ' ';
        // Each placeholder is nine spaces and a 0, a valid integer before it is filled.
        out += std::string(BYTE_RANGE_WIDTH - 1, ' ') + "0";
    }
    out += "] /Contents ";
    body.slot.contents = out.size();
    out += '<' + std::string(RESERVED_DIGITS, '0') + '>';
    out += " >>";
    return body;
}

std::string widget_body(std::string_view name, int signature, std::string_view page,
                        std::string_view shown) {
    std::string body = "<< /Type /Annot /Subtype /Widget /FT /Sig /T ";
    write_literal_string(body, name);
    body += " /V " + reference_text(signature) + " /P ";
    body += page;
    body += ' ';
    // Without a shown appearance, a zero rectangle keeps the widget invisible.
    body += shown.empty() ? "/Rect [0 0 0 0]" : shown;
    body += " >>";
    return body;
}

std::string new_form_body(int field) {
    // SigFlags 3 sets both SignaturesExist and AppendOnly.
    return "<< /Fields [" + reference_text(field) + "] /SigFlags 3 >>";
}

Result<void> check_field_findable(bool in_form, bool on_page) {
    // It fails only when the field can be reached neither from the form nor from a page.
    if (in_form || on_page) return {};
    return fail(
        "Erro ao gerar PDF temporário: o campo de assinatura não pode ser posto em um "
        "formulário nem em uma página (o /AcroForm do catálogo não é um dicionário e nenhuma "
        "página pôde ser lida)");
}

}  // namespace agente
