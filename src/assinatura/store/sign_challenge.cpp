#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include <openssl/evp.h>

#include "assinatura/store/handles.hpp"
#include "assinatura/store/private_key.hpp"
#include "assinatura/store/store.hpp"
#include "assinatura/store/store_walk.hpp"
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
    constexpr std::size_t PIECE = std::size_t{1} << 30;
    const auto* bytes = reinterpret_cast<const BYTE*>(challenge.data());
    std::size_t offset = 0;
    do {
        const std::size_t piece = std::min(PIECE, challenge.size() - offset);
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

// The same signature by a CNG key, big-endian as CNG signs.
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
    return signature;
}

// The first certificate in store order that `matches` and whose private key can be acquired. A
// key that cannot be acquired passes the certificate over: a later one with the same serial may
// still be usable.
template <class Matches>
std::optional<store::Signer> select_certificate(HCERTSTORE store, Matches&& matches) {
    store::CertificateWalk walk(store);
    while (PCCERT_CONTEXT candidate = walk.next()) {
        if (!matches(candidate)) continue;
        trace("Serial corresponde! Obtendo chave privada...");
        if (auto key = store::PrivateKey::acquire(candidate)) {
            return store::Signer{walk.take(), std::move(*key)};
        }
    }
    return std::nullopt;
}

std::optional<store::Signer> select_by_store_serial(HCERTSTORE store, const std::string& serial) {
    return select_certificate(store, [&](PCCERT_CONTEXT candidate) {
        const std::string text = store_serial_text(candidate->pCertInfo->SerialNumber);
        trace("Certificado encontrado com serial: " + text);
        return serials_match(text, serial);
    });
}

std::optional<store::Signer> select_by_listed_serial(HCERTSTORE store, const std::string& serial) {
    return select_certificate(store, [&](PCCERT_CONTEXT candidate) {
        const auto text = matching_serial_text(
            std::span<const unsigned char>(candidate->pbCertEncoded, candidate->cbCertEncoded),
            serial);
        if (text) trace("Certificado encontrado com serial: " + *text);
        return text.has_value();
    });
}

// Signs the SHA-256 of the challenge's bytes and answers least significant byte first.
class ChallengeRoute : public store::StoreRoute {
  public:
    explicit ChallengeRoute(const std::string& challenge) : challenge_(challenge) {}

    std::string opening_trace() const override { return "Abrindo Windows Certificate Store..."; }
    std::string open_failure() const override { return "Erro ao abrir certificate store: "; }
    store::ByteOrder answer_order() const override { return store::ByteOrder::little_endian; }

    // The store serial text first; only then the serial as the listing publishes it (no sign
    // octet, a negative one with its "-"): a request naming a certificate by its store text keeps
    // that certificate even when a negative serial's octets read like another certificate's
    // listed serial.
    Result<store::Signer> find_signer(HCERTSTORE store, const std::string& serial) override {
        auto signer = select_by_store_serial(store, serial);
        if (!signer) signer = select_by_listed_serial(store, serial);
        if (!signer) {
            return fail(std::string(CHALLENGE_NOT_IN_STORE_TEXT));
        }
        return std::move(*signer);
    }

    Result<std::vector<std::uint8_t>> hash_and_sign(const store::PrivateKey& key) override {
        trace("Chave privada obtida, criando hash...");
        return key.is_ncrypt() ? sign_with_ncrypt(key.ncrypt_key(), challenge_)
                               : sign_with_provider(key.provider(), key.key_spec(), challenge_);
    }

  private:
    const std::string& challenge_;
};

}  // namespace

Result<StoreSignature> sign_challenge_with_store(const std::string& serial,
                                                 const std::string& challenge) {
    ChallengeRoute route(challenge);
    auto result = store::sign_with_store(route, serial);
    if (result) {
        trace("Desafio: " + challenge);
        trace("Assinatura (base64): " + result->assinatura);
    }
    return result;
}

}  // namespace agente
