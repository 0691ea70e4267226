/*
 * Implements the legacy CryptoAPI signing path over OpenSSL. CryptAcquireContextW loads the RSA
 * key of a container in the MY store folder into a Provider, and CryptCreateHash starts a SHA-256
 * Hash that takes its own reference to that key. CryptHashData or CryptSetHashParam give the Hash
 * its digest, CryptSignHashA/W sign it, and CryptDestroyHash and CryptReleaseContext free the two
 * objects. Handles are the objects' addresses, and every call except acquisition checks its handle
 * against a table of live ones. Each entry point asks the test failure source first, and on any
 * failure it sets the last error and returns FALSE.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "platform/crypt_internal.hpp"
#include "platform/testing.hpp"
#include "utils/openssl_owners.hpp"

namespace agente::platform::crypt {
namespace {

// A SHA-256 hash object. It keeps its own reference to the key, so it outlives its provider
// handle safely whatever order the caller releases them in.
struct Hash {
    // Taken with EVP_PKEY_up_ref in CryptCreateHash, so the key stays alive after
    // CryptReleaseContext.
    Pkey key;
    // Copied from the provider; sign_hash refuses any other key spec.
    DWORD key_spec;
    agente::DigestContextOwner digest;
    // Once set, it replaces the running digest, and CryptHashData is refused.
    std::optional<std::array<std::uint8_t, 32>> value;  // set by HP_HASHVAL
    bool finished = false;                              // signed: no more data
};

HandleTable<Hash>& hashes() {
    static HandleTable<Hash> table;
    return table;
}

// A handle that was never created or was already destroyed gives nullptr, which callers report as
// ERROR_INVALID_HANDLE.
Hash* live_hash(HCRYPTHASH handle) {
    auto* hash = reinterpret_cast<Hash*>(handle);
    return hashes().contains(hash) ? hash : nullptr;
}

// Uses the HP_HASHVAL value when one was set. Otherwise it finalizes a copy of the running context
// and leaves the original open, so signing the same hash again gives the same digest. Any OpenSSL
// failure, or a length other than 32, gives nullopt.
std::optional<std::array<std::uint8_t, 32>> digest_of(Hash& hash) {
    if (hash.value) return hash.value;
    agente::DigestContextOwner copy(EVP_MD_CTX_new());
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), hash.digest.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), &length) != 1 || length != out.size()) {
        return std::nullopt;
    }
    return out;
}

// RSASSA-PKCS1-v1_5 over the SHA-256 DigestInfo, returned least significant byte first.
BOOL sign_hash(HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags, BYTE* pbSignature,
               DWORD* pdwSigLen) {
    Hash* hash = live_hash(hHash);
    if (hash == nullptr) return failed<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (pdwSigLen == nullptr) return failed<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    if (dwFlags != 0) return failed<BOOL>(NTE_BAD_FLAGS, FALSE);
    // A provider from CryptAcquireContextW carries AT_KEYEXCHANGE, so AT_SIGNATURE is refused with
    // NTE_NO_KEY for its hashes.
    if (dwKeySpec != hash->key_spec) return failed<BOOL>(NTE_NO_KEY, FALSE);
    // The signature is as long as the RSA modulus in bytes, e.g. 256 for a 2048-bit key.
    const auto size = static_cast<DWORD>(EVP_PKEY_get_size(hash->key.get()));
    // A size query: with a null buffer only the length is reported, and the hash is not marked
    // finished.
    if (pbSignature == nullptr) {
        *pdwSigLen = size;
        return TRUE;
    }
    // A short buffer gets the needed length back with ERROR_MORE_DATA, e.g. a capacity of 128 with
    // a 256-byte key comes back as 256.
    if (*pdwSigLen < size) {
        *pdwSigLen = size;
        return failed<BOOL>(ERROR_MORE_DATA, FALSE);
    }
    // Computed only after the length checks, so a size query does no hashing.
    const auto digest = digest_of(*hash);
    if (!digest) return failed<BOOL>(static_cast<DWORD>(NTE_BAD_HASH), FALSE);
    // With PKCS#1 padding and SHA-256 set as the signature digest, EVP_PKEY_sign wraps the 32-byte
    // digest in its DigestInfo before padding.
    agente::KeyContextOwner ctx(EVP_PKEY_CTX_new(hash->key.get(), nullptr));
    // On input this is the buffer capacity; on output it is the number of bytes written.
    std::size_t length = size;
    const bool ok =
        ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_sign(ctx.get(), pbSignature, &length, digest->data(), digest->size()) == 1;
    // Empties OpenSSL's per-thread error queue on success and failure alike, so the Windows code
    // set below is the only report.
    ERR_clear_error();
    if (!ok) return failed<BOOL>(static_cast<DWORD>(NTE_BAD_KEY), FALSE);
    // OpenSSL writes the signature big-endian; reversing it in place gives the CryptoAPI byte
    // order.
    std::reverse(pbSignature, pbSignature + length);
    *pdwSigLen = static_cast<DWORD>(length);
    // From here on, CryptHashData and CryptSetHashParam refuse this hash, but it can still be
    // signed again.
    hash->finished = true;
    return TRUE;
}

}  // namespace

// One table for the whole process, created on first use and declared in crypt_internal.hpp.
HandleTable<Provider>& providers() {
    static HandleTable<Provider> table;
    return table;
}

// Counts hash handles that were created and not yet destroyed.
std::size_t open_hash_count() {
    return hashes().size();
}
// Deletes every live Hash along with its key reference; any handle to one of them is refused
// afterwards.
void delete_open_hashes() {
    hashes().delete_all();
}

}  // namespace agente::platform::crypt

using namespace agente::platform::crypt;

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags) {
    if (auto code = agente::platform::detail::injected_failure("CryptAcquireContextW")) {
        return failed<BOOL>(*code, FALSE);
    }
    if (phProv == nullptr) return failed<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // Flags must be zero, so CRYPT_VERIFYCONTEXT, CRYPT_NEWKEYSET and the like all give
    // NTE_BAD_FLAGS.
    if (dwFlags != 0) return failed<BOOL>(NTE_BAD_FLAGS, FALSE);
    // Only the legacy RSA provider exists here; a key storage provider (type 0) has no
    // CryptoAPI context.
    if (dwProvType != PROV_RSA_AES)
        return failed<BOOL>(static_cast<DWORD>(NTE_BAD_PROV_TYPE), FALSE);
    // A null provider name selects this provider; any other name must equal RSA_PROVIDER_NAME,
    // compared by content.
    if (szProvider != nullptr && szProvider != RSA_PROVIDER_NAME) {
        return failed<BOOL>(NTE_KEYSET_NOT_DEF, FALSE);
    }
    // A null container becomes the empty name and goes through the same is_plain_name check.
    const std::string container = szContainer ? wide_to_utf8(szContainer) : std::string();
    // Containers are looked up only in the MY store folder; when there is no folder, the result is
    // NTE_BAD_KEYSET.
    const auto directory = store_directory("MY");
    if (!is_plain_name(container) || !directory) {
        return failed<BOOL>(static_cast<DWORD>(NTE_BAD_KEYSET), FALSE);
    }
    // The certificate is <container>.cer in that folder. A missing certificate or a key that does
    // not load both end as NTE_BAD_KEYSET.
    const auto der = read_certificate_file(*directory / (container + ".cer"));
    Pkey key = der ? load_container_key(*directory, container, *der) : nullptr;
    // Only RSA keys are accepted, because signing here is RSASSA-PKCS1-v1_5.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return failed<BOOL>(static_cast<DWORD>(NTE_BAD_KEYSET), FALSE);
    }
    // kept_by_context stays false, so the caller owns this handle and must release it.
    auto* provider = new Provider{std::move(key), AT_KEYEXCHANGE};
    providers().add(provider);
    *phProv = reinterpret_cast<HCRYPTPROV>(provider);
    return TRUE;
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (auto code = agente::platform::detail::injected_failure("CryptReleaseContext")) {
        return failed<BOOL>(*code, FALSE);
    }
    auto* provider = reinterpret_cast<Provider*>(hProv);
    // Flags are checked before the handle.
    if (dwFlags != 0) return failed<BOOL>(NTE_BAD_FLAGS, FALSE);
    if (!providers().contains(provider))
        return failed<BOOL>(static_cast<DWORD>(NTE_BAD_UID), FALSE);
    if (provider->kept_by_context) {  // Windows would free it under the context's feet
        // The release is counted for tests and refused; the handle stays live and stays owned by
        // its certificate context.
        count_release_of_kept_key();
        return failed<BOOL>(static_cast<DWORD>(NTE_BAD_UID), FALSE);
    }
    // Removed from the table before deletion, so a second release gets NTE_BAD_UID. Hashes made
    // from this provider keep working on their own key reference.
    providers().remove(provider);
    delete provider;
    return TRUE;
}

BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash) {
    if (auto code = agente::platform::detail::injected_failure("CryptCreateHash")) {
        return failed<BOOL>(*code, FALSE);
    }
    auto* provider = reinterpret_cast<Provider*>(hProv);
    if (!providers().contains(provider))
        return failed<BOOL>(static_cast<DWORD>(NTE_BAD_UID), FALSE);
    if (phHash == nullptr) return failed<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // Only SHA-256 is supported, with no session key and no flags.
    if (Algid != CALG_SHA_256) return failed<BOOL>(static_cast<DWORD>(NTE_BAD_ALGID), FALSE);
    if (hKey != 0) return failed<BOOL>(static_cast<DWORD>(NTE_BAD_KEY), FALSE);
    if (dwFlags != 0) return failed<BOOL>(NTE_BAD_FLAGS, FALSE);
    agente::DigestContextOwner digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        return failed<BOOL>(static_cast<DWORD>(NTE_NO_MEMORY), FALSE);
    }
    // The extra reference is what the Hash's owner gives back, so the provider's reference and the
    // hash's are each freed once.
    EVP_PKEY_up_ref(provider->key.get());
    auto* hash = new Hash{Pkey(provider->key.get()), provider->key_spec, std::move(digest)};
    hashes().add(hash);
    *phHash = reinterpret_cast<HCRYPTHASH>(hash);
    return TRUE;
}

BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    if (auto code = agente::platform::detail::injected_failure("CryptHashData")) {
        return failed<BOOL>(*code, FALSE);
    }
    Hash* hash = live_hash(hHash);
    if (hash == nullptr) return failed<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (dwFlags != 0) return failed<BOOL>(NTE_BAD_FLAGS, FALSE);
    // Null data is accepted only with zero length, and a zero-length call succeeds without
    // touching the digest.
    if (pbData == nullptr && dwDataLen != 0) return failed<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // Refused once the hash is signed or once HP_HASHVAL has set a value, since either one fixes
    // the digest.
    if (hash->finished || hash->value) return failed<BOOL>(NTE_BAD_HASH_STATE, FALSE);
    if (dwDataLen != 0 && EVP_DigestUpdate(hash->digest.get(), pbData, dwDataLen) != 1) {
        return failed<BOOL>(static_cast<DWORD>(NTE_BAD_HASH), FALSE);
    }
    return TRUE;
}

BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    if (auto code = agente::platform::detail::injected_failure("CryptSetHashParam")) {
        return failed<BOOL>(*code, FALSE);
    }
    Hash* hash = live_hash(hHash);
    if (hash == nullptr) return failed<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (dwFlags != 0) return failed<BOOL>(NTE_BAD_FLAGS, FALSE);
    if (dwParam != HP_HASHVAL) return failed<BOOL>(NTE_BAD_TYPE, FALSE);
    if (pbData == nullptr) return failed<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // The value can be replaced any number of times until the hash is signed.
    if (hash->finished) return failed<BOOL>(NTE_BAD_HASH_STATE, FALSE);
    // As a CryptoAPI provider does, exactly the hash size is read from pbData.
    std::array<std::uint8_t, 32> value{};
    // pbData must hold at least 32 bytes.
    std::memcpy(value.data(), pbData, value.size());
    hash->value = value;
    return TRUE;
}

// The description is ignored; the A and W forms differ only in the name they pass to the failure
// source.
BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen) {
    if (auto code = agente::platform::detail::injected_failure("CryptSignHashA")) {
        return failed<BOOL>(*code, FALSE);
    }
    return sign_hash(hHash, dwKeySpec, dwFlags, pbSignature, pdwSigLen);
}

BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen) {
    if (auto code = agente::platform::detail::injected_failure("CryptSignHashW")) {
        return failed<BOOL>(*code, FALSE);
    }
    return sign_hash(hHash, dwKeySpec, dwFlags, pbSignature, pdwSigLen);
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    if (auto code = agente::platform::detail::injected_failure("CryptDestroyHash")) {
        return failed<BOOL>(*code, FALSE);
    }
    auto* hash = reinterpret_cast<Hash*>(hHash);
    // remove fails for a handle that is not live, so a second destroy returns ERROR_INVALID_HANDLE
    // instead of deleting twice.
    if (!hashes().remove(hash)) return failed<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    delete hash;
    return TRUE;
}
