/*
 * Builds a SHA-256 DigestInfo and has the token RSA-sign it through the session's function list.
 * sign_digest_on_token first turns the digest and the signed attributes into the digest actually
 * signed. It then calls sign_digest_info_on_token and wraps the resulting signature with
 * build_detached_container.
 */
#include "assinatura/token/sign_digest_on_token.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "assinatura/token/detached_container.hpp"
#include "assinatura/token/pkcs11_error.hpp"

namespace agente {
namespace {

// DER DigestInfo prefix for SHA-256: SEQUENCE { AlgorithmIdentifier { id-sha256, NULL },
// OCTET STRING (32) }.
constexpr std::array<std::uint8_t, 19> SHA256_DIGEST_INFO_PREFIX = {
    0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr CK_ULONG MAX_SIGNATURE_LENGTH = 8192;
constexpr std::string_view SIGN_FAILURE = "Erro ao assinar: ";

std::string sign_failure(std::string_view text) {
    return std::string(SIGN_FAILURE) + std::string(text);
}

}  // namespace

Result<std::vector<std::uint8_t>> sign_digest_info_on_token(
    std::span<const std::uint8_t, 32> digest, TokenSession& session, CK_OBJECT_HANDLE key) {
    // The 19 prefix bytes plus the 32-byte digest make the 51-byte DigestInfo that is passed as
    // raw data to CKM_RSA_PKCS.
    std::array<std::uint8_t, 51> digest_info{};
    std::copy(SHA256_DIGEST_INFO_PREFIX.begin(), SHA256_DIGEST_INFO_PREFIX.end(),
              digest_info.begin());
    std::copy(digest.begin(), digest.end(), digest_info.begin() + SHA256_DIGEST_INFO_PREFIX.size());

    const auto& f = session.functions();
    // Both entries are checked before SignInit, so a null C_Sign cannot leave a sign operation
    // started.
    if (!f.C_SignInit || !f.C_Sign) return fail(sign_failure(NULL_FUNCTION_TEXT));
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (CK_RV rv = f.C_SignInit(session.handle(), &mechanism, key); rv != CKR_OK)
        return fail(sign_failure(pkcs11_error_text("SignInit", rv)));

    // The first C_Sign has a null output buffer, so the module only reports the signature length
    // and keeps the operation active for the second call.
    CK_ULONG length = 0;
    if (CK_RV rv =
            f.C_Sign(session.handle(), digest_info.data(), digest_info.size(), nullptr, &length);
        rv != CKR_OK)
        return fail(sign_failure(pkcs11_error_text("Sign", rv)));
    // A zero or oversized length is reported as CKR_FUNCTION_FAILED instead of being allocated.
    if (length == 0 || length > MAX_SIGNATURE_LENGTH)
        return fail(sign_failure(pkcs11_error_text("Sign", CKR_FUNCTION_FAILED)));
    std::vector<std::uint8_t> signature(length, 0);
    CK_ULONG written = length;
    if (CK_RV rv = f.C_Sign(session.handle(), digest_info.data(), digest_info.size(),
                            signature.data(), &written);
        rv != CKR_OK)
        return fail(sign_failure(pkcs11_error_text("Sign", rv)));
    // The module may write fewer bytes than it announced. The min keeps a larger reported count
    // from growing the vector with zeros.
    signature.resize(std::min(written, length));
    return signature;
}

Result<std::vector<std::uint8_t>> sign_digest_on_token(
    std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> certificate,
    TokenSession& session, CK_OBJECT_HANDLE key, std::span<const std::uint8_t> signed_attributes) {
    auto signed_digest = digest_to_sign(digest, signed_attributes);
    if (!signed_digest) return fail(sign_failure("SHA-256 dos atributos assinados"));
    auto signature = sign_digest_info_on_token(*signed_digest, session, key);
    if (!signature) return fail(std::move(signature.error()));

    auto container = build_detached_container(certificate, *signature, signed_attributes);
    if (!container) return fail(sign_failure(container.error()));
    return container;
}

}  // namespace agente
