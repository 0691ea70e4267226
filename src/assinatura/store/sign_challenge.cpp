#include <algorithm>
#include <cstdint>
#include <span>

#include <openssl/evp.h>

#include "assinatura/store/handles.hpp"
#include "assinatura/store/private_key.hpp"
#include "assinatura/store/store.hpp"
#include "utils/base64.hpp"
#include "utils/serial.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

// The store serial text: CryptoAPI's little-endian serial blob written most significant octet
// first, two lower-case digits per octet, the DER sign octet included.
std::string store_serial_text(const CRYPT_INTEGER_BLOB& blob) {
    std::string text;
    text.reserve(blob.cbData * 2);
    for (DWORD i = blob.cbData; i > 0; --i) append_hex_byte(text, blob.pbData[i - 1]);
    return text;
}

// The signature of the challenge's SHA-256 by a legacy provider, in CryptoAPI's order.
Result<std::vector<std::uint8_t>> sign_with_provider(HCRYPTPROV provider, DWORD key_spec,
                                                     const std::string& challenge) {
    using namespace store;
    HCRYPTHASH raw_hash = 0;
    if (!CryptCreateHash(provider, CALG_SHA_256, 0, 0, &raw_hash)) {
        return fail("Erro ao criar hash");
    }
    HashHandle hash(raw_hash);
    // CryptHashData takes a 32-bit length: a longer challenge goes in several pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    const auto* bytes = reinterpret_cast<const BYTE*>(challenge.data());
    std::size_t offset = 0;
    do {
        const std::size_t piece = std::min(kPiece, challenge.size() - offset);
        if (!CryptHashData(hash.get(), bytes + offset, static_cast<DWORD>(piece), 0)) {
            return fail("Erro ao calcular hash");
        }
        offset += piece;
    } while (offset < challenge.size());

    trace("Assinando com chave privada...");
    DWORD length = 0;
    if (!CryptSignHashA(hash.get(), key_spec, nullptr, 0, nullptr, &length)) {
        return fail("Erro ao assinar");
    }
    std::vector<std::uint8_t> signature(length, 0);
    DWORD written = length;
    if (!CryptSignHashA(hash.get(), key_spec, nullptr, 0, signature.data(), &written)) {
        return fail("Erro ao assinar");
    }
    signature.resize(std::min(length, written));  // in CryptoAPI's order: no reversal here
    return signature;
}

// The same signature by a CNG key: CNG signs big-endian, so it is reversed into CryptoAPI's order,
// the order this route answers in whichever provider holds the key.
Result<std::vector<std::uint8_t>> sign_with_ncrypt(NCRYPT_KEY_HANDLE key,
                                                   const std::string& challenge) {
    std::uint8_t digest[32];
    unsigned int size = 0;
    if (EVP_Digest(challenge.data(), challenge.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return fail("Erro ao calcular hash");
    }
    trace("Assinando com chave privada...");
    auto signature = store::sign_digest_with_ncrypt(key, std::span(digest, size));
    if (!signature) return fail("Erro ao assinar: " + signature.error());
    std::ranges::reverse(*signature);
    return signature;
}

// The certificate chosen for signing and its acquired key; the key is released before the
// certificate.
struct Selection {
    store::CertificateContext context;
    std::optional<store::PrivateKey> key;
};

// The first certificate in store order that `matches` and whose private key can be acquired. A
// key that cannot be acquired passes the certificate over: a later one with the same serial may
// still be usable.
template <class Matches>
Selection select_certificate(HCERTSTORE store, Matches&& matches) {
    Selection selection;
    store::CertificateWalk walk(store);
    while (PCCERT_CONTEXT candidate = walk.next()) {
        if (!matches(candidate)) continue;
        trace("Serial corresponde! Obtendo chave privada...");
        selection.key = store::PrivateKey::acquire(candidate);
        if (selection.key) {
            selection.context = walk.take();
            break;
        }
    }
    return selection;
}

}  // namespace

Result<StoreSignature> sign_challenge_with_store(const std::string& serial,
                                                 const std::string& challenge) {
    using namespace store;
    trace("Abrindo Windows Certificate Store...");
    StoreHandle handle(CertOpenSystemStoreW(0, L"MY"));
    if (!handle) return fail("Erro ao abrir certificate store: " + windows_error_text());

    Selection selected = select_certificate(handle.get(), [&](PCCERT_CONTEXT candidate) {
        const std::string text = store_serial_text(candidate->pCertInfo->SerialNumber);
        trace("Certificado encontrado com serial: " + text);
        return serials_match(text, serial);
    });
    // Only then the serial as the listing publishes it (no sign octet, a negative one with its
    // "-"): a request naming a certificate by its store text keeps that certificate even when a
    // negative serial's octets read like another certificate's listed serial.
    if (!selected.context) {
        selected = select_certificate(handle.get(), [&](PCCERT_CONTEXT candidate) {
            const auto text = matching_serial_text(
                std::span<const unsigned char>(candidate->pbCertEncoded, candidate->cbCertEncoded),
                serial);
            if (text) trace("Certificado encontrado com serial: " + *text);
            return text.has_value();
        });
    }
    if (!selected.context) {
        return fail("Certificado com esse serial não encontrado no Windows Certificate Store");
    }
    CertificateContext& context = selected.context;
    std::optional<PrivateKey>& key = selected.key;

    trace("Chave privada obtida, criando hash...");
    auto signature = key->is_ncrypt()
                         ? sign_with_ncrypt(key->ncrypt_key(), challenge)
                         : sign_with_provider(key->provider(), key->key_spec(), challenge);
    if (!signature) return fail(std::move(signature.error()));
    const std::span<const std::uint8_t> der(context.get()->pbCertEncoded,
                                            context.get()->cbCertEncoded);
    StoreSignature result{base64_encode(*signature), base64_encode(der)};

    key.reset();
    context.reset();
    handle.reset();
    trace("Desafio: " + challenge);
    trace("Assinatura (base64): " + result.assinatura);
    return result;
}

}  // namespace agente
