#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/token/loaded_module.hpp"
#include "assinatura/token/pkcs11.hpp"
#include "assinatura/token/token_session.hpp"
#include "utils/result.hpp"

namespace agente {

// The operations of the token back end. Each returns its value or the PKCS#11 error text
// ("Function::<name>: PKCS11 error: <description>", or "Calling a NULL function pointer").

// Loads the module at `path` (UTF-8), obtains its function list and initialises it
// (CKF_OS_LOCKING_OK). A load failure gives the loader's text.
Result<TokenModule> load_token_module(std::string_view path);

// The slots that hold a token, in the module's order.
Result<std::vector<CK_SLOT_ID>> list_token_slots(const LoadedModule& module);

// C_GetTokenInfo of a slot (its flags say whether the token is initialised, and whether it has
// its own PIN pad).
Result<CK_TOKEN_INFO> read_token_info(const LoadedModule& module, CK_SLOT_ID slot);

// A read-write serial session on the slot.
Result<TokenSession> open_token_session(const TokenModule& module, CK_SLOT_ID slot);

// A read-only serial session on the slot, for reading public objects.
Result<TokenSession> open_read_only_session(const TokenModule& module, CK_SLOT_ID slot);

// C_Login as CKU_USER with the PIN's bytes; no PIN (std::nullopt) logs in with NULL and 0, for a
// token that reads the PIN on its own pad. `returned`, when given, receives C_Login's return value
// (left alone when the entry is NULL), so that a caller can tell a refused PIN from other failures.
Result<void> login_token_user(TokenSession& session, std::optional<std::string_view> pin,
                              CK_RV* returned = nullptr);

// The handles of every object of class `cls`, in the order the module returns them.
Result<std::vector<CK_OBJECT_HANDLE>> find_token_objects(TokenSession& session,
                                                         CK_OBJECT_CLASS cls);

// One entry per requested type, in order: the value bytes, or std::nullopt when the module
// reports the attribute as sensitive or invalid for the object.
using AttributeValues = std::vector<std::optional<std::vector<std::uint8_t>>>;
Result<AttributeValues> read_object_attributes(TokenSession& session, CK_OBJECT_HANDLE object,
                                               std::span<const CK_ATTRIBUTE_TYPE> types);

// C_Logout. The caller ignores the result; it is returned only for traces and tests.
Result<void> logout_token_user(TokenSession& session);

}  // namespace agente
