#pragma once

// Owners of the store and CryptoAPI handles. Each releases its handle with the call that frees
// it, ignoring a failure there; declared in acquisition order, they release in reverse.
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/windows.hpp"
#include "utils/owner.hpp"

namespace agente::store {

inline void close_store(HCERTSTORE store) {
    CertCloseStore(store, 0);
}
inline void free_context(PCCERT_CONTEXT context) {
    CertFreeCertificateContext(context);
}
inline void release_provider(HCRYPTPROV provider) {
    CryptReleaseContext(provider, 0);
}
inline void destroy_hash(HCRYPTHASH hash) {
    CryptDestroyHash(hash);
}

using StoreHandle = Owner<HCERTSTORE, close_store>;
using CertificateContext = Owner<PCCERT_CONTEXT, free_context>;
using ProviderHandle = Owner<HCRYPTPROV, release_provider>;
using HashHandle = Owner<HCRYPTHASH, destroy_hash>;

// Walks a store in its order. Each step hands the previous context back to
// CertEnumCertificatesInStore, which frees it; the context current when the walk ends early is
// freed by the walk, unless taken.
class CertificateWalk {
  public:
    explicit CertificateWalk(HCERTSTORE store) : store_(store) {}
    CertificateWalk(const CertificateWalk&) = delete;
    CertificateWalk& operator=(const CertificateWalk&) = delete;
    ~CertificateWalk() {
        if (current_ != nullptr) CertFreeCertificateContext(current_);
    }

    PCCERT_CONTEXT next() {
        current_ = CertEnumCertificatesInStore(store_, current_);
        return current_;
    }
    // Ends the walk, keeping the current context.
    CertificateContext take() { return CertificateContext(std::exchange(current_, nullptr)); }

  private:
    HCERTSTORE store_;
    PCCERT_CONTEXT current_ = nullptr;
};

}  // namespace agente::store
