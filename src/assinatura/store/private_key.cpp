/*
 * Owns a certificate's private key handle and signs SHA-256 digests with it. acquire accepts
 * legacy CryptoAPI providers and CNG keys, recording the kind and whether the handle must be
 * freed. Moves hand that duty over, and release frees the handle with the call matching its kind.
 * Each signing function first asks for the signature size, then signs into a buffer of that size.
 */
#include "assinatura/store/private_key.hpp"

#include <algorithm>
#include <utility>

#include "assinatura/store/handles.hpp"
#include "assinatura/store/store.hpp"

namespace agente::store {

std::optional<PrivateKey> PrivateKey::acquire(PCCERT_CONTEXT certificate) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    DWORD key_spec = 0;
    BOOL caller_free = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                                           nullptr, &handle, &key_spec, &caller_free)) {
        return std::nullopt;
    }
    // CERT_NCRYPT_KEY_SPEC is how the call marks a CNG key handle.
    return PrivateKey(handle, key_spec, caller_free != FALSE, key_spec == CERT_NCRYPT_KEY_SPEC);
}

// The source keeps no handle and no duty to free, so its destructor does nothing.
PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      key_spec_(other.key_spec_),
      caller_free_(std::exchange(other.caller_free_, false)),
      ncrypt_(other.ncrypt_) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
    if (this != &other) {
        // The key held now is freed before another's is taken over.
        release();
        handle_ = std::exchange(other.handle_, 0);
        key_spec_ = other.key_spec_;
        caller_free_ = std::exchange(other.caller_free_, false);
        ncrypt_ = other.ncrypt_;
    }
    return *this;
}

PrivateKey::~PrivateKey() {
    release();
}

void PrivateKey::release() {
    // Clearing caller_free_ first means a handle is freed at most once.
    if (!std::exchange(caller_free_, false) || handle_ == 0) return;
    if (is_ncrypt())
        NCryptFreeObject(ncrypt_key());
    else
        CryptReleaseContext(provider(), 0);
}

Result<std::vector<std::uint8_t>> sign_digest_with_ncrypt(NCRYPT_KEY_HANDLE key,
                                                          std::span<const std::uint8_t> digest) {
    // The padding names SHA-256, so the signature encodes the digest as a SHA-256 one; the digest
    // is signed as given.
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    auto* hash = const_cast<PBYTE>(digest.data());
    const auto hash_size = static_cast<DWORD>(digest.size());
    DWORD length = 0;
    SECURITY_STATUS status =
        NCryptSignHash(key, &padding, hash, hash_size, nullptr, 0, &length, BCRYPT_PAD_PKCS1);
    std::vector<std::uint8_t> signature;
    if (status == ERROR_SUCCESS) {
        signature.resize(length);
        status = NCryptSignHash(key, &padding, hash, hash_size, signature.data(), length, &length,
                                BCRYPT_PAD_PKCS1);
    }
    // The failing status becomes the thread's last error, from which the message is built.
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return fail(windows_error_text());
    }
    signature.resize(length);
    return signature;
}

Result<std::vector<std::uint8_t>> sign_digest_with_provider(
    HCRYPTPROV provider, DWORD key_spec, std::span<const std::uint8_t, 32> digest,
    const std::function<void()>& before_signing) {
    HCRYPTHASH raw_hash = 0;
    if (!CryptCreateHash(provider, CALG_SHA_256, 0, 0, &raw_hash)) {
        return fail("Falha ao criar hash object");
    }
    HashHandle hash(raw_hash);
    // HP_HASHVAL installs the 32-byte digest as the finished hash, so no data is hashed here.
    if (!CryptSetHashParam(hash.get(), HP_HASHVAL, digest.data(), 0)) {
        return fail("Falha ao definir valor do hash");
    }
    // Not run when the hash object cannot be set up.
    before_signing();
    DWORD length = 0;
    if (!CryptSignHashW(hash.get(), key_spec, nullptr, 0, nullptr, &length)) {
        return fail("Falha ao obter tamanho da assinatura");
    }
    std::vector<std::uint8_t> signature(length, 0);
    DWORD written = length;
    if (!CryptSignHashW(hash.get(), key_spec, nullptr, 0, signature.data(), &written)) {
        return fail("Falha ao assinar os dados");
    }
    // written can come back below length; the signature is cut to what was written.
    signature.resize(std::min(length, written));
    return signature;
}

}  // namespace agente::store
