/*
 * Maps a CK_RV to readable text through a table filled from an included list. It also wraps that
 * text with the failing function's name to form error messages.
 */
#include "assinatura/token/pkcs11_error.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace agente {
namespace {

struct ReturnValue {
    CK_RV value;
    std::string_view name;
    std::string_view description;
};

constexpr ReturnValue RETURN_VALUES[] = {
#include "assinatura/token/pkcs11_return_values.inc"
};

}  // namespace

std::string describe_return_value(CK_RV rv) {
    if (rv >= CKR_VENDOR_DEFINED) return "CKR_VENDOR_DEFINED";
    auto it = std::find_if(std::begin(RETURN_VALUES), std::end(RETURN_VALUES),
                           [rv](const ReturnValue& r) { return r.value == rv; });
    if (it != std::end(RETURN_VALUES)) return std::string(it->description);
    // Values at or above CKR_VENDOR_DEFINED return earlier, so at most eight hex digits plus the
    // NUL are written. For example, an unlisted 0x1A3 gives "Unknown error code: 0x000001A3".
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "%08lX", static_cast<unsigned long>(rv));
    return "Unknown error code: 0x" + std::string(hex.data());
}

std::string pkcs11_error_text(std::string_view function, CK_RV rv) {
    return "Function::" + std::string(function) + ": PKCS11 error: " + describe_return_value(rv);
}

}  // namespace agente
