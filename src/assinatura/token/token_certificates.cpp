#include "assinatura/token/token_certificates.hpp"

#include <array>

#include "assinatura/token/token_operations.hpp"

namespace agente {
namespace {

using Certificates = std::vector<std::vector<std::uint8_t>>;

bool is_initialized(const LoadedModule& module, CK_SLOT_ID slot) {
    auto info = read_token_info(module, slot);
    return !info || (info->flags & CKF_TOKEN_INITIALIZED);
}

// CKA_PRIVATE is false for the objects a session sees before login; one that is true can only
// show while another run has the token logged in, and is left out so the listing does not depend
// on it.
bool is_private(const std::optional<std::vector<std::uint8_t>>& flag) {
    return flag && !flag->empty() && (*flag)[0] != CK_FALSE;
}

void add_certificates_of_slot(const TokenModule& module, CK_SLOT_ID slot, Certificates& out) {
    if (!is_initialized(*module, slot)) return;
    auto session = open_read_only_session(module, slot);
    if (!session) return;
    auto handles = find_token_objects(*session, CKO_CERTIFICATE);
    if (!handles) return;
    constexpr std::array<CK_ATTRIBUTE_TYPE, 2> wanted = {CKA_VALUE, CKA_PRIVATE};
    for (CK_OBJECT_HANDLE handle : *handles) {
        auto values = read_object_attributes(*session, handle, wanted);
        if (!values) return;
        auto& value = (*values)[0];
        if (value && !value->empty() && !is_private((*values)[1])) out.push_back(std::move(*value));
    }
}

}  // namespace

Result<Certificates> read_token_certificates(const TokenModule& module) {
    auto slots = list_token_slots(*module);
    if (!slots) return fail(std::move(slots.error()));
    Certificates certificates;
    for (CK_SLOT_ID slot : *slots) add_certificates_of_slot(module, slot, certificates);
    return certificates;
}

}  // namespace agente
