// The key storage provider's signing call (CNG), for keys acquired through
// CryptAcquireCertificatePrivateKey with the NCrypt flags, and the test switch for handles that
// the certificate context keeps.
#include <atomic>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "platform/crypt_internal.hpp"
#include "platform/testing.hpp"

namespace agente::platform::crypt {
namespace {

// Test switch and release counter shared by the layer and the testing hooks; atomic, so they are
// read and written without a lock.
struct KeptKeys {
    std::atomic<bool> on{false};
    std::atomic<std::size_t> releases{0};
};

KeptKeys& kept_keys() {
    static KeptKeys state;
    return state;
}

// NCryptSignHash accepts only hashes of exactly this many bytes, the size of a SHA-256 digest.
constexpr std::size_t SHA256_SIZE = 32;

// Turns an HRESULT-style constant such as NTE_INVALID_HANDLE into the SECURITY_STATUS return type.
SECURITY_STATUS status(long code) {
    return static_cast<SECURITY_STATUS>(code);
}

}  // namespace

// Every live NcryptKey. Both NCrypt calls check a handle against this table before dereferencing
// it, so a freed or unknown handle yields NTE_INVALID_HANDLE.
HandleTable<NcryptKey>& ncrypt_keys() {
    static HandleTable<NcryptKey> table;
    return table;
}

bool keys_kept_by_context() {
    return kept_keys().on;
}
void count_release_of_kept_key() {
    ++kept_keys().releases;
}

}  // namespace agente::platform::crypt

namespace agente::platform {

void testing::set_keys_kept_by_context(bool kept) {
    crypt::kept_keys().on = kept;
}
std::size_t testing::releases_of_kept_keys() {
    return crypt::kept_keys().releases;
}

}  // namespace agente::platform

using namespace agente::platform::crypt;

// PKCS #1 v1.5 with the SHA-256 DigestInfo; the signature comes out big-endian, as CNG makes it.
SECURITY_STATUS WINAPI NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue,
                                      DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature,
                                      DWORD* pcbResult, DWORD dwFlags) {
    if (auto code = agente::platform::detail::injected_failure("NCryptSignHash"))
        return status(*code);
    auto* key = reinterpret_cast<NcryptKey*>(hKey);
    if (!ncrypt_keys().contains(key)) return status(NTE_INVALID_HANDLE);
    const auto* padding = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo);
    // Only PKCS #1 padding with a SHA-256 algorithm name and a 32-byte hash is accepted; anything
    // else is NTE_INVALID_PARAMETER.
    if (pcbResult == nullptr || dwFlags != BCRYPT_PAD_PKCS1 || padding == nullptr ||
        padding->pszAlgId == nullptr ||
        std::wcscmp(padding->pszAlgId, BCRYPT_SHA256_ALGORITHM) != 0 || pbHashValue == nullptr ||
        cbHashValue != SHA256_SIZE) {
        return status(NTE_INVALID_PARAMETER);
    }
    // The key's maximum signature size, 256 bytes for a 2048-bit RSA key, reported before any
    // signing so that callers can size their buffer.
    const auto size = static_cast<DWORD>(EVP_PKEY_get_size(key->key.get()));
    *pcbResult = size;
    // A null signature buffer is a size query: it succeeds with only *pcbResult set.
    if (pbSignature == nullptr) return ERROR_SUCCESS;
    if (cbSignature < size) return status(NTE_BUFFER_TOO_SMALL);
    agente::KeyContextOwner ctx(EVP_PKEY_CTX_new(key->key.get(), nullptr));
    std::size_t length = size;
    // Each step runs only if the previous one returned 1, so the first failure stops the chain.
    const bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                    EVP_PKEY_sign(ctx.get(), pbSignature, &length, pbHashValue, cbHashValue) == 1;
    // Clears OpenSSL's error queue for this thread whatever the outcome, so this call leaves no
    // entries behind for later OpenSSL users on the thread.
    ERR_clear_error();
    if (!ok) return status(NTE_BAD_KEY);
    *pcbResult = static_cast<DWORD>(length);
    return ERROR_SUCCESS;
}

SECURITY_STATUS WINAPI NCryptFreeObject(NCRYPT_HANDLE hObject) {
    if (auto code = agente::platform::detail::injected_failure("NCryptFreeObject"))
        return status(*code);
    auto* key = reinterpret_cast<NcryptKey*>(hObject);
    if (!ncrypt_keys().contains(key)) return status(NTE_INVALID_HANDLE);
    // A handle the certificate context keeps is not freed here: the release is counted for tests
    // and refused, and the handle stays in the table.
    if (key->kept_by_context) {
        count_release_of_kept_key();
        return status(NTE_INVALID_HANDLE);
    }
    ncrypt_keys().remove(key);
    delete key;
    return ERROR_SUCCESS;
}
