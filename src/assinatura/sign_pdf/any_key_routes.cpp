/*
 * Sends a signing request to the store first, and to a token key only when the store fails with
 * its own "not in store" text for that serial. Any other store answer, success or failure, is
 * returned unchanged. sign_on_token wraps use_token_key, whose variant result tells a token that
 * was found and used apart from no token holding the serial. The challenge route signs the SHA-256
 * of the challenge and reverses the signature's bytes; the bytes route signs the given 32-byte
 * digest and keeps the key's byte order.
 */
#include "assinatura/sign_pdf/any_key_routes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <variant>

#include <openssl/evp.h>

#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/store/store.hpp"
#include "utils/base64.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

enum class ByteOrder { little_endian, big_endian };

// Signs `digest` with the token key of `serial`, answering in `order`; nothing when no token
// holds the serial.
std::optional<Result<StoreSignature>> sign_on_token(ModuleRegistry& modules,
                                                    const std::string& serial,
                                                    std::span<const std::uint8_t, 32> digest,
                                                    ByteOrder order) {
    StoreSignature answer;
    // The callback's Result becomes the search's Result<void> alternative; `answer` is filled only
    // when signing succeeded.
    auto search = use_token_key(modules, serial, [&](keys::SigningKey& key) -> Result<void> {
        trace("Chave privada encontrada no token, assinando...");
        auto signature = key.sign_digest(digest);
        if (!signature) return fail(std::move(signature.error()));
        // Reverses the key's answer in place, e.g. bytes 01 02 03 become 03 02 01.
        if (order == ByteOrder::little_endian) std::ranges::reverse(*signature);
        answer = {base64_encode(*signature), base64_encode(key.certificate())};
        return {};
    });
    // Any other alternative means no token held the serial, so the caller keeps the store's
    // answer.
    auto* ended = std::get_if<Result<void>>(&search);
    if (!ended) return std::nullopt;
    if (!*ended) return fail(std::move(ended->error()));
    return answer;
}

}  // namespace

Result<StoreSignature> sign_challenge_with_any_key(ModuleRegistry& modules,
                                                   const std::string& serial,
                                                   const std::string& challenge) {
    auto stored = sign_challenge_with_store(serial, challenge);
    // Only the exact CHALLENGE_NOT_IN_STORE_TEXT falls through; an error from a key the store does
    // hold never reaches the tokens.
    if (stored || stored.error() != CHALLENGE_NOT_IN_STORE_TEXT) return stored;

    std::array<std::uint8_t, 32> digest{};
    // EVP_Digest returns 1 on success; the token signs this hash of the challenge's bytes, not the
    // challenge itself.
    if (EVP_Digest(challenge.data(), challenge.size(), digest.data(), nullptr, EVP_sha256(),
                   nullptr) != 1) {
        return fail("Erro ao calcular hash");
    }
    auto on_token = sign_on_token(modules, serial, digest, ByteOrder::little_endian);
    // No token holds the serial either: the store's "not in store" failure is the answer.
    if (!on_token) return stored;
    if (*on_token) {
        trace("Desafio: " + challenge);
        trace("Assinatura (base64): " + (*on_token)->assinatura);
    }
    return std::move(*on_token);
}

Result<StoreSignature> sign_bytes_with_any_key(ModuleRegistry& modules, const std::string& serial,
                                               const std::string& digest_base64) {
    auto stored = sign_bytes_with_store(serial, digest_base64);
    // The not-found text names the serial, so it is rebuilt for this serial before the comparison.
    if (stored || stored.error() != bytes_not_in_store_text(serial)) return stored;

    // The store decoded and measured the digest before it looked for the certificate.
    auto digest = base64_decode(digest_base64);
    // The fixed-extent span below needs exactly 32 bytes; a digest that does not decode or has
    // another size keeps the store's failure.
    if (!digest || digest->size() != 32) return stored;
    auto on_token =
        sign_on_token(modules, serial, std::span<const std::uint8_t, 32>(digest->data(), 32),
                      ByteOrder::big_endian);
    if (!on_token) return stored;
    return std::move(*on_token);
}

}  // namespace agente
