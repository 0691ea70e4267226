#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "assinatura/store/handles.hpp"
#include "assinatura/store/private_key.hpp"
#include "assinatura/store/store.hpp"
#include "assinatura/store/store_walk.hpp"
#include "assinatura/store/window_focus.hpp"
#include "utils/base64.hpp"
#include "utils/serial.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

constexpr std::size_t SHA256_SIZE = 32;

// The certificate's key provider, as its CERT_KEY_PROV_INFO_PROP_ID property names it.
class ProviderInfo {
  public:
    static Result<ProviderInfo> read(PCCERT_CONTEXT certificate) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                               &size)) {
            return fail("Erro ao obter tamanho da propriedade: " + windows_error_text());
        }
        ProviderInfo info(size);
        if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID,
                                               info.buffer_.get(), &size)) {
            return fail("Erro ao obter propriedade: " + windows_error_text());
        }
        return info;
    }

    const CRYPT_KEY_PROV_INFO& get() const {
        return *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer_.get());
    }

  private:
    // Zeroed and aligned for the structure at its head; the strings it points to follow it.
    explicit ProviderInfo(DWORD size)
        : words_((std::max<std::size_t>(size, sizeof(CRYPT_KEY_PROV_INFO)) +
                  sizeof(std::max_align_t) - 1) /
                 sizeof(std::max_align_t)),
          buffer_(std::make_unique<std::max_align_t[]>(words_)) {
        std::fill_n(reinterpret_cast<unsigned char*>(buffer_.get()),
                    words_ * sizeof(std::max_align_t), 0);
    }

    std::size_t words_;
    std::unique_ptr<std::max_align_t[]> buffer_;
};

// Opens the provider the property names. Provider type 0 is a CNG key storage provider, which
// CryptAcquireContextW cannot open: the key is then reached through the certificate.
Result<store::PrivateKey> open_provider_key(PCCERT_CONTEXT certificate,
                                            const CRYPT_KEY_PROV_INFO& info) {
    if (info.dwProvType == 0) {
        auto key = store::PrivateKey::acquire(certificate);
        if (!key || !key->is_ncrypt()) return fail("Falha ao acessar o provedor criptográfico");
        return std::move(*key);
    }
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, info.pwszContainerName, info.pwszProvName, info.dwProvType,
                              0)) {
        return fail("Falha ao acessar o provedor criptográfico");
    }
    return store::PrivateKey::adopt_provider(provider, info.dwKeySpec);
}

// The first certificate in store order whose canonical serial text matches; only that one is
// tried.
Result<store::CertificateContext> find_first_match(HCERTSTORE store, const std::string& serial) {
    store::CertificateWalk walk(store);
    while (PCCERT_CONTEXT candidate = walk.next()) {
        auto text = matching_serial_text(
            std::span<const unsigned char>(candidate->pbCertEncoded, candidate->cbCertEncoded),
            serial);
        if (!text) continue;
        trace("Certificado encontrado com serial: " + *text);
        return walk.take();
    }
    return fail(bytes_not_in_store_text(serial));
}

// Signs a SHA-256 digest given by the caller and answers big-endian (PKCS #1). The user's window
// is kept in front while the provider may ask for a PIN.
class DigestRoute : public store::StoreRoute {
  public:
    explicit DigestRoute(std::span<const std::uint8_t, SHA256_SIZE> digest) : digest_(digest) {}

    std::string opening_trace() const override { return "Abrindo certificate store..."; }
    std::string open_failure() const override { return "Falha ao abrir o certificate store: "; }
    store::ByteOrder answer_order() const override { return store::ByteOrder::big_endian; }

    Result<store::Signer> find_signer(HCERTSTORE store, const std::string& serial) override {
        auto certificate = find_first_match(store, serial);
        if (!certificate) return fail(std::move(certificate.error()));
        auto key = acquire_key(certificate->get());
        if (!key) return fail(std::move(key.error()));
        return store::Signer{std::move(*certificate), std::move(*key)};
    }

    Result<std::vector<std::uint8_t>> hash_and_sign(const store::PrivateKey& key) override {
        auto signature = key.is_ncrypt() ? sign_with_ncrypt(key) : sign_with_provider(key);
        if (signature) trace("Assinatura concluída com sucesso!");
        return signature;
    }

  private:
    Result<store::PrivateKey> acquire_key(PCCERT_CONTEXT certificate) {
        trace("Obtendo chave privada do certificado...");
        window_ = store::remember_window();
        auto info = ProviderInfo::read(certificate);
        if (!info) return fail(std::move(info.error()));
        store::bring_forward(window_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return open_provider_key(certificate, info->get());
    }

    Result<std::vector<std::uint8_t>> sign_with_ncrypt(const store::PrivateKey& key) const {
        trace("Assinando dados...");
        store::bring_forward(window_);
        auto signature = store::sign_digest_with_ncrypt(key.ncrypt_key(), digest_);
        if (!signature) return fail("Falha ao assinar os dados: " + signature.error());
        return signature;
    }

    // The provider takes the digest as the hash object's value; it signs least significant
    // byte first.
    Result<std::vector<std::uint8_t>> sign_with_provider(const store::PrivateKey& key) const {
        trace("Preparando dados para assinatura...");
        return store::sign_digest_with_provider(key.provider(), key.key_spec(), digest_, [&] {
            trace("Assinando dados...");
            store::bring_forward(window_);
        });
    }

    std::span<const std::uint8_t, SHA256_SIZE> digest_;
    HWND window_ = nullptr;
};

// The digest the caller sent, refused before the store is opened unless it is 32 bytes: the
// provider reads exactly 32 bytes as the hash value, so anything else would have it sign bytes
// the caller never sent, or read past the end of the buffer.
Result<std::vector<std::uint8_t>> decode_digest(const std::string& digest_base64) {
    auto digest = base64_decode(digest_base64);
    if (!digest) return fail("Erro ao decodificar Base64: " + digest.error());
    if (digest->size() != SHA256_SIZE) {
        return fail("Hash SHA-256 inválido: esperados 32 bytes, recebidos " +
                    std::to_string(digest->size()) + " bytes");
    }
    return digest;
}

}  // namespace

std::string bytes_not_in_store_text(const std::string& serial) {
    return "Certificado com serial " + input_excerpt(serial) + " não encontrado";
}

Result<StoreSignature> sign_bytes_with_store(const std::string& serial,
                                             const std::string& digest_base64) {
    trace("Usando Windows Certificate Store...");
    auto digest = decode_digest(digest_base64);
    if (!digest) return fail(std::move(digest.error()));
    DigestRoute route(std::span<const std::uint8_t, SHA256_SIZE>(digest->data(), SHA256_SIZE));
    return store::sign_with_store(route, serial);
}

}  // namespace agente
