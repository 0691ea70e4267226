#include "assinatura/token/token_certificates.hpp"

#include <array>

#include "assinatura/token/token_operations.hpp"

namespace agente {
namespace {

using Certificates = std::vector<std::vector<std::uint8_t>>;

// Room for a certificate in the first read: an ICP-Brasil certificate takes about 2 KB.
constexpr CK_ULONG CERTIFICATE_ROOM = 8192;

// CKA_PRIVATE is false for the objects a session sees before login; one that is true can only
// show while another run has the token logged in, and is left out so the listing does not depend
// on it.
bool is_private(const std::optional<std::vector<std::uint8_t>>& flag) {
    return flag && !flag->empty() && (*flag)[0] != CK_FALSE;
}

// CKA_VALUE of a public certificate object, or std::nullopt (private, no value, unreadable).
// A token answers each call slowly (SoftHSM2 looks at its files on every call, a card sends a
// command), so both attributes are first asked in one call with room to spare; only a module
// that cannot answer that way is asked attribute by attribute, lengths first.
std::optional<std::vector<std::uint8_t>> public_certificate(TokenSession& session,
                                                            CK_OBJECT_HANDLE handle) {
    std::vector<std::uint8_t> value(CERTIFICATE_ROOM);
    CK_BBOOL is_private_object = CK_FALSE;
    CK_ATTRIBUTE both[2] = {{CKA_VALUE, value.data(), CERTIFICATE_ROOM},
                            {CKA_PRIVATE, &is_private_object, sizeof is_private_object}};
    auto get_attribute_value = session.functions().C_GetAttributeValue;
    if (get_attribute_value && get_attribute_value(session.handle(), handle, both, 2) == CKR_OK &&
        both[0].ulValueLen <= CERTIFICATE_ROOM && both[1].ulValueLen == sizeof is_private_object) {
        if (is_private_object != CK_FALSE) return std::nullopt;
        value.resize(both[0].ulValueLen);
        return value;
    }
    constexpr std::array<CK_ATTRIBUTE_TYPE, 2> wanted = {CKA_VALUE, CKA_PRIVATE};
    auto values = read_object_attributes(session, handle, wanted);
    if (!values || is_private((*values)[1])) return std::nullopt;
    return std::move((*values)[0]);
}

}  // namespace

Result<Certificates> read_slot_certificates(const TokenModule& module, CK_SLOT_ID slot) {
    auto session = open_read_only_session(module, slot);
    if (!session) return fail(std::move(session.error()));
    auto handles = find_token_objects(*session, CKO_CERTIFICATE);
    if (!handles) return fail(std::move(handles.error()));
    Certificates certificates;
    for (CK_OBJECT_HANDLE handle : *handles) {
        auto value = public_certificate(*session, handle);
        if (value && !value->empty()) certificates.push_back(std::move(*value));
    }
    return certificates;
}

}  // namespace agente
