/*
 * Turns a PIN into the Windows form of the token_pin setting and back. protect_token_pin seals the
 * bytes with CryptProtectData for the current user and Base64-encodes the blob, and
 * unprotect_token_pin reverses both steps. Both wipe the clear copies they hold and free the
 * system's buffers through LocalMemory.
 */
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include <openssl/crypto.h>

#include "platform/error_text.hpp"
#include "platform/windows.hpp"
#include "settings/protected_pin.hpp"
#include "utils/base64.hpp"
#include "utils/owner.hpp"

namespace agente::settings {
namespace {

// Names the data inside the blob; it is not secret.
constexpr const wchar_t* DESCRIPTION = L"agente-pki token_pin";

// Memory the system allocated for an answer.
using LocalMemory = PointerOwner<BYTE, LocalFree>;

}  // namespace

Result<std::string> protect_token_pin(std::string_view pin) {
    // DATA_BLOB takes a writable buffer, so the PIN is copied; the copy is wiped whether or not
    // protection succeeds.
    std::vector<BYTE> clear(pin.begin(), pin.end());
    DATA_BLOB in{static_cast<DWORD>(clear.size()), clear.data()};
    DATA_BLOB out{};
    const BOOL protected_ok = CryptProtectData(&in, DESCRIPTION, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &out);
    OPENSSL_cleanse(clear.data(), clear.size());
    if (!protected_ok) return fail("Erro ao proteger o PIN: " + windows_error_text());
    LocalMemory blob(out.pbData);
    return base64_encode(std::span<const std::uint8_t>(blob.get(), out.cbData));
}

Result<SecretText> unprotect_token_pin(std::string_view stored) {
    // A value that is not Base64 gets the message for an unprotected PIN; one that decodes but was
    // not sealed for this user fails in CryptUnprotectData below.
    auto blob = base64_decode(stored);
    if (!blob)
        return fail(std::string("token_pin não está protegido; grave-o com: agente-pki set-pin"));
    DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        return fail(
            "Erro ao ler o token_pin protegido (grave-o de novo com: agente-pki set-pin): " +
            windows_error_text());
    }
    LocalMemory clear(out.pbData);
    SecretText pin(std::string_view(reinterpret_cast<const char*>(clear.get()), out.cbData));
    // The clear bytes are wiped after SecretText has copied them and before LocalMemory frees
    // them.
    OPENSSL_cleanse(clear.get(), out.cbData);
    return pin;
}

}  // namespace agente::settings
