#pragma once

// A certificate's private key as CryptAcquireCertificatePrivateKey hands it over: a legacy
// provider handle, or an NCrypt key handle for a key held by a CNG key storage provider.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/windows.hpp"
#include "utils/result.hpp"

namespace agente::store {

class PrivateKey {
  public:
    // The key of `certificate`, or none with the thread's last error set.
    static std::optional<PrivateKey> acquire(PCCERT_CONTEXT certificate);
    // Takes ownership of a legacy provider opened with CryptAcquireContextW, whose key is
    // `key_spec`.
    static PrivateKey adopt_provider(HCRYPTPROV provider, DWORD key_spec) {
        return PrivateKey(provider, key_spec, true, false);
    }

    PrivateKey(PrivateKey&& other) noexcept;
    PrivateKey& operator=(PrivateKey&& other) noexcept;
    PrivateKey(const PrivateKey&) = delete;
    ~PrivateKey();

    bool is_ncrypt() const { return ncrypt_; }
    HCRYPTPROV provider() const { return static_cast<HCRYPTPROV>(handle_); }
    NCRYPT_KEY_HANDLE ncrypt_key() const { return static_cast<NCRYPT_KEY_HANDLE>(handle_); }
    DWORD key_spec() const { return key_spec_; }

  private:
    void release();
    PrivateKey(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle, DWORD key_spec, bool caller_free,
               bool ncrypt)
        : handle_(handle), key_spec_(key_spec), caller_free_(caller_free), ncrypt_(ncrypt) {}

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle_ = 0;
    DWORD key_spec_ = 0;
    bool caller_free_ = false;  // the handle is ours to free only when the call said so
    bool ncrypt_ = false;       // an NCrypt key handle, not a legacy provider
};

// Signs a SHA-256 digest with a CNG key: PKCS #1 v1.5, the signature big-endian. The error is
// the Windows error text of the failing status.
Result<std::vector<std::uint8_t>> sign_digest_with_ncrypt(NCRYPT_KEY_HANDLE key,
                                                          std::span<const std::uint8_t> digest);

// Signs a SHA-256 digest with a legacy provider's key `key_spec`, the digest set as the hash
// object's value: PKCS #1 v1.5, the signature in CryptoAPI's order (least significant byte
// first). `before_signing` runs just before the signing calls (a provider may show its dialog
// then). Failures: "Falha ao criar hash object", "Falha ao definir valor do hash", "Falha ao
// obter tamanho da assinatura", "Falha ao assinar os dados".
Result<std::vector<std::uint8_t>> sign_digest_with_provider(
    HCRYPTPROV provider, DWORD key_spec, std::span<const std::uint8_t, 32> digest,
    const std::function<void()>& before_signing = [] {});

}  // namespace agente::store
