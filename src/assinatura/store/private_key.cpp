#include "assinatura/store/private_key.hpp"

#include <utility>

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
    return PrivateKey(handle, key_spec, caller_free != FALSE, key_spec == CERT_NCRYPT_KEY_SPEC);
}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      key_spec_(other.key_spec_),
      caller_free_(std::exchange(other.caller_free_, false)),
      ncrypt_(other.ncrypt_) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
    if (this != &other) {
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
    if (!std::exchange(caller_free_, false) || handle_ == 0) return;
    if (is_ncrypt())
        NCryptFreeObject(ncrypt_key());
    else
        CryptReleaseContext(provider(), 0);
}

Result<std::vector<std::uint8_t>> sign_digest_with_ncrypt(NCRYPT_KEY_HANDLE key,
                                                          std::span<const std::uint8_t> digest) {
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
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return fail(windows_error_text());
    }
    signature.resize(length);
    return signature;
}

}  // namespace agente::store
