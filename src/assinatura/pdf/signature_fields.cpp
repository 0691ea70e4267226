#include "assinatura/pdf/signature_fields.hpp"

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "assinatura/pdf/input_bounds.hpp"
#include "assinatura/pdf/raw_scanner.hpp"

namespace agente {
namespace {

using input_limits::MAX_FIELD_DEPTH;
using input_limits::MAX_FIELDS_VISITED;

QPDFObjectHandle catalog_dictionary(QPDF& document) {
    QPDFObjectHandle root = document.getTrailer().getKey("/Root");
    return root.isDictionary() ? root : QPDFObjectHandle::newNull();
}

// What the search for a signed field found. A search cut short by a bound may have missed one.
enum class FieldSearch { no_signed_field, signed_field, unfinished };

FieldSearch search_signed_field(QPDFObjectHandle fields) {
    struct Pending {
        QPDFObjectHandle field;
        bool signature_type;  // FT Sig, possibly inherited from a parent
        std::size_t depth;
    };
    std::vector<Pending> pending;
    bool cut_short = false;
    auto push_kids = [&](QPDFObjectHandle kids, bool signature_type, std::size_t depth) {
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
        if (visited == MAX_FIELDS_VISITED) return FieldSearch::unfinished;
        Pending item = std::move(pending.back());
        pending.pop_back();
        QPDFObjectHandle field = item.field;
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) continue;
        if (!field.isDictionary()) continue;
        QPDFObjectHandle type = field.getKey("/FT");
        const bool signature_type = type.isName() ? type.getName() == "/Sig" : item.signature_type;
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
        if (catalog.getKey("/Perms").isDictionary()) return true;
        QPDFObjectHandle acroform = catalog.getKey("/AcroForm");
        return acroform.isDictionary() &&
               search_signed_field(acroform.getKey("/Fields")) != FieldSearch::no_signed_field;
    } catch (const std::exception&) {
        // A form that cannot be read is not taken for a signed one; the rewrite reports it.
        return false;
    }
}

bool holds_signature_dictionary(QPDF& document, std::span<const std::uint8_t> bytes) {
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
        if (!references.isArray()) return false;
        for (QPDFObjectHandle& reference : references.getArrayAsVector()) {
            if (!reference.isDictionary() ||
                !reference.getKey("/TransformMethod").isNameAndEquals("/DocMDP"))
                continue;
            // P defaults to 2 (filling in forms and signing allowed).
            QPDFObjectHandle p = reference.getKey("/TransformParams").getKey("/P");
            if (p.isInteger() && p.getIntValue() == 1) return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace agente
