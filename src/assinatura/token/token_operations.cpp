/*
 * Wraps calls into a module's function list and turns null entries and non-OK return values into
 * error texts. The operations cover loading and initialising a module, listing slots with tokens,
 * reading token info, opening sessions, logging in and out, finding objects of a class and reading
 * attributes. Each caller opens its own TokenSession and passes it to the find, read and login
 * calls. Counts and lengths supplied by a module are checked against the bounds below.
 */
#include "assinatura/token/token_operations.hpp"

#include <algorithm>

#include "assinatura/token/pkcs11_error.hpp"

namespace agente {
namespace {

// Bounds on what a module may ask us to allocate or loop over: a faulty module gets a failure
// text, not an exhausted process or an endless loop.
constexpr CK_ULONG MAX_SLOTS = 4096;
constexpr std::size_t MAX_OBJECTS = 1'000'000;
constexpr CK_ULONG MAX_ATTRIBUTE_LENGTH = 16 * 1024 * 1024;
constexpr int MAX_SLOT_LIST_TRIES = 16;
// FindObjects is asked for ten handles per call. A token with 25 certificates therefore takes
// three calls that return handles and one that returns zero.
constexpr CK_ULONG FIND_BATCH = 10;

std::string bad_answer(std::string_view function) {
    return "Resposta inválida do módulo PKCS#11 em " + std::string(function) + ".";
}

// Calls a function-list entry, turning NULL entries and failures into their texts.
template <class Function, class... Args>
Result<void> call(std::string_view name, Function function, Args... args) {
    if (!function) return fail(std::string(NULL_FUNCTION_TEXT));
    CK_RV rv = function(args...);
    if (rv != CKR_OK) return fail(pkcs11_error_text(name, rv));
    return {};
}

}  // namespace

Result<TokenModule> load_token_module(std::string_view path) {
    auto module = load_module_library(path);
    if (!module) return fail(std::move(module.error()));
    if (auto initialized = initialize_module(**module); !initialized)
        return fail(std::move(initialized.error()));
    return module;
}

Result<std::vector<CK_SLOT_ID>> list_token_slots(const LoadedModule& module) {
    auto get_slot_list = module.functions().C_GetSlotList;
    CK_ULONG count = 0;
    if (auto r = call("GetSlotList", get_slot_list, CK_BBOOL{CK_TRUE}, nullptr, &count); !r)
        return fail(std::move(r.error()));
    std::vector<CK_SLOT_ID> slots;
    // The count may grow between the calls (a token inserted meanwhile): ask again.
    for (int tries = 0; count > 0; ++tries) {
        // This bounds both the buffer and the number of regrowth rounds, so a module that keeps
        // answering "too small" ends in bad_answer instead of looping forever.
        if (count > MAX_SLOTS || tries == MAX_SLOT_LIST_TRIES)
            return fail(bad_answer("GetSlotList"));
        slots.assign(count, 0);
        CK_ULONG returned = count;
        CK_RV rv = get_slot_list(CK_TRUE, slots.data(), &returned);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            // The max forces growth even when the module reports no larger number: count 3 with
            // returned 3 retries with 4, while count 3 with returned 7 retries with 7.
            count = std::max(returned, count + 1);
            continue;
        }
        if (rv != CKR_OK) return fail(pkcs11_error_text("GetSlotList", rv));
        // The module may report fewer slots than the buffer holds, for example when a token is
        // pulled out between the calls. A larger count is never trusted.
        slots.resize(std::min(returned, count));
        return slots;
    }
    // This is reached only when the first count is zero, so no token present yields an empty list
    // rather than an error.
    return slots;
}

Result<CK_TOKEN_INFO> read_token_info(const LoadedModule& module, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (auto r = call("GetTokenInfo", module.functions().C_GetTokenInfo, slot, &info); !r)
        return fail(std::move(r.error()));
    return info;
}

namespace {

// Both public openers pass CKF_SERIAL_SESSION, which the standard requires; only
// open_token_session adds CKF_RW_SESSION.
Result<TokenSession> open_session(const TokenModule& module, CK_SLOT_ID slot, CK_FLAGS flags) {
    CK_SESSION_HANDLE handle = 0;
    if (auto r = call("OpenSession", module->functions().C_OpenSession, slot, flags,
                      CK_VOID_PTR{nullptr}, CK_NOTIFY{nullptr}, &handle);
        !r)
        return fail(std::move(r.error()));
    return TokenSession(module, slot, handle);
}

}  // namespace

Result<TokenSession> open_token_session(const TokenModule& module, CK_SLOT_ID slot) {
    return open_session(module, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
}

Result<TokenSession> open_read_only_session(const TokenModule& module, CK_SLOT_ID slot) {
    return open_session(module, slot, CKF_SERIAL_SESSION);
}

Result<void> login_token_user(TokenSession& session, std::optional<std::string_view> pin,
                              CK_RV* returned) {
    auto login = session.functions().C_Login;
    if (!login) return fail(std::string(NULL_FUNCTION_TEXT));
    // The module only reads the PIN; the standard's signature is not const.
    auto bytes = pin ? reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin->data())) : nullptr;
    CK_ULONG length = pin ? static_cast<CK_ULONG>(pin->size()) : 0;
    CK_RV rv = login(session.handle(), CKU_USER, bytes, length);
    // When not null, returned receives the raw CK_RV even on success. This lets a caller tell
    // CKR_PIN_INCORRECT from CKR_PIN_LOCKED without parsing text.
    if (returned) *returned = rv;
    if (rv != CKR_OK) return fail(pkcs11_error_text("Login", rv));
    return {};
}

Result<std::vector<CK_OBJECT_HANDLE>> find_token_objects(TokenSession& session,
                                                         CK_OBJECT_CLASS cls) {
    const auto& f = session.functions();
    CK_ATTRIBUTE class_template{CKA_CLASS, &cls, sizeof cls};
    if (auto r = call("FindObjectsInit", f.C_FindObjectsInit, session.handle(), &class_template,
                      CK_ULONG{1});
        !r)
        return fail(std::move(r.error()));
    std::vector<CK_OBJECT_HANDLE> handles;
    Result<void> searched;
    for (;;) {
        CK_OBJECT_HANDLE batch[FIND_BATCH] = {};
        CK_ULONG found = 0;
        searched =
            call("FindObjects", f.C_FindObjects, session.handle(), batch, FIND_BATCH, &found);
        // Zero handles found ends the search normally. A failure also breaks out of the loop, but
        // Final still runs below.
        if (!searched || found == 0) break;
        handles.insert(handles.end(), batch, batch + std::min(found, FIND_BATCH));
        if (handles.size() > MAX_OBJECTS) {
            searched = fail(bad_answer("FindObjects"));
            break;
        }
    }
    auto finished = call("FindObjectsFinal", f.C_FindObjectsFinal, session.handle());
    // A failed search is still ended above, so the session stays usable for the caller.
    if (!searched) return fail(std::move(searched.error()));
    if (!finished) return fail(std::move(finished.error()));
    return handles;
}

// Works in two rounds. First, each type is asked alone with a null buffer to learn its length,
// skipping sensitive, unknown or unavailable ones. Then all the readable ones are fetched in one
// call into buffers sized to those lengths, and a skipped type leaves std::nullopt at its index.
Result<AttributeValues> read_object_attributes(TokenSession& session, CK_OBJECT_HANDLE object,
                                               std::span<const CK_ATTRIBUTE_TYPE> types) {
    auto get_attribute_value = session.functions().C_GetAttributeValue;
    if (!get_attribute_value) return fail(std::string(NULL_FUNCTION_TEXT));
    AttributeValues values(types.size());
    std::vector<CK_ATTRIBUTE> available;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < types.size(); ++i) {
        CK_ATTRIBUTE query{types[i], nullptr, 0};
        CK_RV rv = get_attribute_value(session.handle(), object, &query, 1);
        if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) continue;
        if (rv != CKR_OK) return fail(pkcs11_error_text("GetAttributeValue", rv));
        if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        if (query.ulValueLen > MAX_ATTRIBUTE_LENGTH) return fail(bad_answer("GetAttributeValue"));
        values[i].emplace(query.ulValueLen, std::uint8_t{0});
        available.push_back(CK_ATTRIBUTE{types[i], values[i]->data(), query.ulValueLen});
        positions.push_back(i);
    }
    // When nothing is readable, every entry is nullopt and no second call is made.
    if (available.empty()) return values;
    if (auto r = call("GetAttributeValue", get_attribute_value, session.handle(), object,
                      available.data(), static_cast<CK_ULONG>(available.size()));
        !r)
        return fail(std::move(r.error()));
    for (std::size_t k = 0; k < available.size(); ++k) {
        auto& value = *values[positions[k]];
        // Shrinks each value to what the second call wrote. A length above the first answer cannot
        // grow the buffer past the bytes the module filled.
        value.resize(std::min<std::size_t>(available[k].ulValueLen, value.size()));
    }
    return values;
}

Result<void> logout_token_user(TokenSession& session) {
    return call("Logout", session.functions().C_Logout, session.handle());
}

}  // namespace agente
