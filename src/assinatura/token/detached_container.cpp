/*
 * Builds a detached PKCS #7 signature from the inside out, SignerInfo then SignedData then
 * ContentInfo, and patches the outer length in last. digest_to_sign gives the 32 bytes the key
 * must sign for the same attributes.
 */
#include "assinatura/token/detached_container.hpp"

#include <openssl/evp.h>

#include "utils/der.hpp"

namespace agente {
namespace {

using der::append;
using der::append_tlv;
using der::Bytes;
using der::tlv;
using der::View;

// Each constant is a whole DER element, appended as it stands or wrapped in an outer tag by
// append_tlv.
constexpr std::uint8_t SIGNED_DATA_OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                            0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::uint8_t DATA_OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                     0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr std::uint8_t SHA256_ALGORITHM[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
constexpr std::uint8_t RSA_ALGORITHM[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                          0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr std::uint8_t VERSION_1[] = {0x02, 0x01, 0x01};
// This is the largest length two bytes can hold, and the outer header has room for no more.
constexpr std::size_t MAX_OUTER_LENGTH = 0xFFFF;

}  // namespace

std::optional<std::array<std::uint8_t, 32>> digest_to_sign(
    std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> signed_attributes) {
    std::array<std::uint8_t, 32> out{};
    if (signed_attributes.empty()) {
        std::copy(digest.begin(), digest.end(), out.begin());
        return out;
    }
    unsigned int length = 0;
    // Any failure, or a length other than 32, yields std::nullopt rather than a partly filled
    // array.
    if (EVP_Digest(signed_attributes.data(), signed_attributes.size(), out.data(), &length,
                   EVP_sha256(), nullptr) != 1 ||
        length != out.size())
        return std::nullopt;
    return out;
}

Result<std::vector<std::uint8_t>> build_detached_container(
    View certificate, View signature, View signed_attributes,
    std::span<const std::vector<std::uint8_t>> chain) {
    auto signer = der::issuer_and_serial(certificate);
    if (!signer) return fail("Certificado inválido para o contêiner da assinatura.");
    Bytes issuer_serial;
    append(issuer_serial, signer->issuer);
    append(issuer_serial, signer->serial);

    // Fields go in SignerInfo order: version, signer identifier, digest algorithm, optional
    // attributes, signature algorithm, and the signature octet string.
    Bytes signer_info;
    append(signer_info, VERSION_1);
    append_tlv(signer_info, 0x30, issuer_serial);
    append(signer_info, SHA256_ALGORITHM);
    if (!signed_attributes.empty()) {
        // The SET OF as signed, carried as [0] IMPLICIT: only the tag differs.
        auto attributes = der::read_element(signed_attributes);
        // Only exactly one SET element spanning all the given bytes is accepted; trailing bytes or
        // another tag fail.
        if (!attributes || attributes->tag != 0x31 ||
            attributes->whole.size() != signed_attributes.size())
            return fail("Atributos assinados inválidos.");
        append_tlv(signer_info, 0xA0, attributes->content);
    }
    append(signer_info, RSA_ALGORITHM);
    append_tlv(signer_info, 0x04, signature);

    Bytes signed_data;
    append(signed_data, VERSION_1);
    append_tlv(signed_data, 0x31, SHA256_ALGORITHM);
    // The encapsulated content names only its type and holds no content, which keeps the signature
    // detached.
    append_tlv(signed_data, 0x30, DATA_OID);
    // The signer's certificate comes first, then each chain certificate as given, all concatenated
    // inside one [0].
    Bytes certificates(certificate.begin(), certificate.end());
    for (const auto& above : chain) append(certificates, above);
    append_tlv(signed_data, 0xA0, certificates);
    append_tlv(signed_data, 0x31, tlv(0x30, signer_info));

    // The two zero bytes reserve room for the outer length, which is unknown until the rest is
    // appended.
    Bytes container = {0x30, 0x82, 0x00, 0x00};
    append(container, SIGNED_DATA_OID);
    append_tlv(container, 0xA0, tlv(0x30, signed_data));
    // This counts everything after the four-byte header: a 1500-byte body is written as 05 DC.
    auto outer = container.size() - 4;
    if (outer > MAX_OUTER_LENGTH) return fail("Contêiner da assinatura grande demais.");
    container[2] = static_cast<std::uint8_t>(outer >> 8);
    container[3] = static_cast<std::uint8_t>(outer);
    return container;
}

}  // namespace agente
