/*
 * Turns a SigningKey into an AttributeSigner: the returned lambda gets the digest to sign, has the
 * key sign it, and packs certificate, signature, attributes and chain into a detached container.
 */
#include "assinatura/keys/key_container.hpp"

#include <string>

#include "assinatura/token/detached_container.hpp"

namespace agente::keys {

AttributeSigner container_signer(SigningKey& key) {
    return
        [&key](
            std::span<const std::uint8_t, 32> digest,
            std::span<const std::uint8_t> signed_attributes) -> Result<std::vector<std::uint8_t>> {
            auto to_sign = digest_to_sign(digest, signed_attributes);
            if (!to_sign) return fail("Erro ao assinar: SHA-256 dos atributos assinados");
            auto signature = key.sign_digest(*to_sign);
            // The key's own failure text passes through without the "Erro ao assinar" prefix the
            // other two failures get.
            if (!signature) return fail(std::move(signature.error()));
            auto container = build_detached_container(key.certificate(), *signature,
                                                      signed_attributes, key.chain());
            if (!container) return fail("Erro ao assinar: " + container.error());
            return container;
        };
}

}  // namespace agente::keys
