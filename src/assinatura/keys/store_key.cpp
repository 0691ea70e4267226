/*
 * Finds the certificate in the current user's MY store whose serial matches and that has a key
 * provider, and wraps it as a SigningKey whose private key is acquired only at the first
 * signature. find_store_key walks the store twice: the first walk takes the matching context, and
 * the second copies every other certificate's DER so issuer_chain can pick the chain above it.
 * StoreKey signs through CNG or through a CryptoAPI provider, bringing the remembered window
 * forward wherever the provider may prompt.
 */
#include "assinatura/keys/store_key.hpp"

#include <algorithm>
#include <optional>

#include "assinatura/keys/certificate_chain.hpp"
#include "assinatura/store/handles.hpp"
#include "assinatura/store/private_key.hpp"
#include "assinatura/store/store.hpp"
#include "assinatura/store/window_focus.hpp"
#include "utils/serial.hpp"
#include "utils/trace.hpp"

namespace agente::keys {
namespace {

std::span<const std::uint8_t> encoded(PCCERT_CONTEXT context) {
    return {context->pbCertEncoded, context->cbCertEncoded};
}

// The store names a key provider for the certificate (the property is there only when a key is).
bool names_key_provider(PCCERT_CONTEXT context) {
    // Asking only for the size with a null buffer is enough to learn whether the property exists.
    DWORD size = 0;
    return CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ==
           TRUE;
}

// Declared in release order: the key (once acquired) goes before its certificate's context.
class StoreKey final : public SigningKey {
  public:
    StoreKey(store::CertificateContext context, std::vector<Der> chain)
        : context_(std::move(context)), chain_(std::move(chain)) {}

    std::span<const std::uint8_t> certificate() const override { return encoded(context_.get()); }
    std::span<const Der> chain() const override { return chain_; }

    Result<std::vector<std::uint8_t>> sign_digest(
        std::span<const std::uint8_t, 32> digest) override {
        // The provider may ask for its PIN or consent when the key is acquired or used.
        const HWND window = store::remember_window();
        // The key is acquired once and kept for later signatures; a failed acquire leaves key_
        // empty, so the next call tries again.
        if (!key_) {
            store::bring_forward(window);
            key_ = store::PrivateKey::acquire(context_.get());
            if (!key_) return fail("Erro ao obter chave privada: " + windows_error_text());
        }
        if (key_->is_ncrypt()) {
            store::bring_forward(window);
            auto signature = store::sign_digest_with_ncrypt(key_->ncrypt_key(), digest);
            if (!signature) return fail("Erro ao assinar: " + signature.error());
            return signature;
        }
        // The provider route gets a callback that brings the window forward, instead of a single
        // call made before signing.
        auto signature = store::sign_digest_with_provider(
            key_->provider(), key_->key_spec(), digest, [window] { store::bring_forward(window); });
        if (!signature) return fail("Erro ao assinar: " + signature.error());
        std::ranges::reverse(*signature);  // CryptoAPI's order to PKCS #1's
        return signature;
    }

  private:
    store::CertificateContext context_;
    std::vector<Der> chain_;
    std::optional<store::PrivateKey> key_;
};

}  // namespace

std::unique_ptr<SigningKey> find_store_key(const std::string& serial) {
    store::StoreHandle handle(CertOpenSystemStoreW(0, L"MY"));
    if (!handle) {
        trace("Erro ao abrir certificate store: " + windows_error_text());
        return nullptr;
    }
    store::CertificateContext chosen;
    std::vector<Der> others;
    {
        store::CertificateWalk walk(handle.get());
        while (PCCERT_CONTEXT candidate = walk.next()) {
            // Only the first match that has a key provider is taken; a certificate with the right
            // serial but no key is passed over.
            if (!chosen && matching_serial_text(encoded(candidate), serial) &&
                names_key_provider(candidate)) {
                chosen = walk.take();
                // Taking the context ended the walk: start again for the certificates above it.
                break;
            }
        }
    }
    // No matching certificate gives null without a trace, unlike a store that cannot be opened.
    if (!chosen) return nullptr;
    {
        store::CertificateWalk walk(handle.get());
        while (PCCERT_CONTEXT candidate = walk.next()) {
            // Skips only the chosen certificate itself, compared by its bytes; the size check
            // rules out most candidates before the full comparison.
            if (candidate->cbCertEncoded == chosen.get()->cbCertEncoded &&
                std::ranges::equal(encoded(candidate), encoded(chosen.get())))
                continue;
            others.emplace_back(candidate->pbCertEncoded,
                                candidate->pbCertEncoded + candidate->cbCertEncoded);
        }
    }
    auto chain = issuer_chain(encoded(chosen.get()), others);
    return std::make_unique<StoreKey>(std::move(chosen), std::move(chain));
}

}  // namespace agente::keys
