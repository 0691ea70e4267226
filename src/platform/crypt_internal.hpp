#pragma once

// Internals shared by the certificate-store and provider halves of the CryptoAPI stand-in.
#ifndef _WIN32
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include "utils/openssl_owners.hpp"
#include "utils/wide_text.hpp"

#include <openssl/evp.h>

#include "platform/store_folder.hpp"
#include "platform/win_crypt.hpp"
#include "platform/win_kernel.hpp"

namespace agente::platform::crypt {

using Pkey = agente::KeyOwner;

// Error codes the stand-in sets beyond those of the shared declarations.
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;

// Whether a container or store name can name a file of the store folder and nothing else.
bool is_plain_name(std::string_view name);

// Loads the private key of container `name` in `directory`, checked against the certificate DER.
// Refuses a key file that group or others can read, saying so on stderr with the fix. The key
// itself is never written anywhere.
Pkey load_container_key(const std::filesystem::path& directory, const std::string& name,
                        std::span<const std::uint8_t> certificate_der);

// Provider names of the stand-in: a legacy RSA provider and a CNG key storage provider.
inline constexpr std::wstring_view RSA_PROVIDER_NAME = L"Agente PKI Software Provider";
inline constexpr std::wstring_view KEY_STORAGE_PROVIDER_NAME = L"Agente PKI Key Storage Provider";

// Wide strings of the API hold UTF-16 code units, as on Windows.
inline std::string wide_to_utf8(const WCHAR* text) {
    return agente::utf8_from_wide(text);
}

// Failing call: sets the thread's last error and returns the failure value given.
template <class T>
T failed(DWORD code, T value) {
    SetLastError(code);
    return value;
}

// A provider handle: the key of one container, owned until CryptReleaseContext, unless the
// certificate context it was acquired through keeps it (then the context frees it).
struct Provider {
    Pkey key;
    DWORD key_spec;
    bool kept_by_context = false;
};

// An NCrypt key handle of the key storage provider, owned the same way.
struct NcryptKey {
    Pkey key;
    bool kept_by_context = false;
};

// Live handles of each kind, so a bad or released handle is refused instead of dereferenced.
template <class T>
class HandleTable {
  public:
    void add(const T* item) {
        std::lock_guard lock(mutex_);
        items_.insert(item);
    }
    bool remove(const T* item) {  // false when not live
        std::lock_guard lock(mutex_);
        return items_.erase(item) == 1;
    }
    bool contains(const T* item) {
        std::lock_guard lock(mutex_);
        return items_.contains(item);
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // Deletes every live item (test clean-up after a release made to fail).
    void delete_all() {
        std::lock_guard lock(mutex_);
        for (const T* item : items_) delete item;
        items_.clear();
    }

  private:
    std::mutex mutex_;
    std::unordered_set<const T*> items_;
};

HandleTable<Provider>& providers();
HandleTable<NcryptKey>& ncrypt_keys();

// Whether CryptAcquireCertificatePrivateKey hands out handles its context keeps (as with
// CRYPT_ACQUIRE_CACHE_FLAG or a key cached on the certificate), and how often a caller released
// such a handle all the same.
bool keys_kept_by_context();
void count_release_of_kept_key();

}  // namespace agente::platform::crypt
#endif
