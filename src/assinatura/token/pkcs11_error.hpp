#pragma once

#include <string>
#include <string_view>

#include "assinatura/token/pkcs11.hpp"

namespace agente {

// The PKCS#11 standard's description of a return value; "CKR_VENDOR_DEFINED" for vendor values,
// "Unknown error code: 0x" and eight upper-case hexadecimal digits for any other unknown value.
std::string describe_return_value(CK_RV rv);

// "Function::" + function (its name without "C_") + ": PKCS11 error: " + the description.
std::string pkcs11_error_text(std::string_view function, CK_RV rv);

// The text for a function-list entry that the module left NULL.
inline constexpr std::string_view NULL_FUNCTION_TEXT = "Calling a NULL function pointer";

}  // namespace agente
