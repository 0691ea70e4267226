#include "assinatura/pdf/signature_fields.hpp"

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "assinatura/pdf/input_bounds.hpp"

namespace agente {
namespace {

using input_limits::MAX_FIELD_DEPTH;
using input_limits::MAX_FIELDS_VISITED;

QPDFObjectHandle catalog_dictionary(QPDF& document) {
    QPDFObjectHandle root = document.getTrailer().getKey("/Root");
    return root.isDictionary() ? root : QPDFObjectHandle::newNull();
}

bool signed_field_in(QPDFObjectHandle fields) {
    struct Pending {
        QPDFObjectHandle field;
        bool signature_type;  // FT Sig, possibly inherited from a parent
        std::size_t depth;
    };
    std::vector<Pending> pending;
    auto push_kids = [&pending](QPDFObjectHandle kids, bool signature_type, std::size_t depth) {
        if (!kids.isArray() || depth > MAX_FIELD_DEPTH) return;
        for (QPDFObjectHandle& kid : kids.getArrayAsVector())
            pending.push_back({kid, signature_type, depth});
    };
    push_kids(fields, false, 0);
    std::set<QPDFObjGen> seen;
    for (std::size_t visited = 0; !pending.empty() && visited < MAX_FIELDS_VISITED; ++visited) {
        Pending item = std::move(pending.back());
        pending.pop_back();
        QPDFObjectHandle field = item.field;
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) continue;
        if (!field.isDictionary()) continue;
        QPDFObjectHandle type = field.getKey("/FT");
        const bool signature_type = type.isName() ? type.getName() == "/Sig" : item.signature_type;
        if (signature_type && field.getKey("/V").isDictionary()) return true;
        push_kids(field.getKey("/Kids"), signature_type, item.depth + 1);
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
        return acroform.isDictionary() && signed_field_in(acroform.getKey("/Fields"));
    } catch (const std::exception&) {
        // A form that cannot be read is not taken for a signed one; the rewrite reports it.
        return false;
    }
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
