/*
 * Builds the DER SET OF signed attributes for a PAdES signature: content type, message digest,
 * signing-certificate-v2 and, under a policy, the signature policy identifier. Each attribute is a
 * small nested TLV built bottom-up with the der helpers. The set is then sorted into DER order, so
 * the bytes returned are the bytes the key signs. object_identifier turns a dotted OID into its
 * DER form, and the policy attribute uses it for the table's OIDs.
 */
#include "assinatura/pdf/signed_attributes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "utils/der.hpp"

namespace agente {
namespace {

using der::append;
using der::append_tlv;
using der::Bytes;
using der::tlv;
using der::View;

// These are single-byte ASN.1 tags. DIRECTORY_NAME is the context-specific, constructed tag 4.
constexpr std::uint8_t SEQUENCE = 0x30, SET = 0x31, OCTET_STRING = 0x04, IA5_STRING = 0x16,
                       DIRECTORY_NAME = 0xA4;

// Object identifiers, encoded (tag 06 and length included).
constexpr std::uint8_t CONTENT_TYPE[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr std::uint8_t MESSAGE_DIGEST[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                           0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr std::uint8_t SIGNING_CERTIFICATE_V2[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                   0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F};
constexpr std::uint8_t SIGNATURE_POLICY_IDENTIFIER[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                        0x0D, 0x01, 0x09, 0x10, 0x02, 0x0F};
constexpr std::uint8_t POLICY_URI_QUALIFIER[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                 0x0D, 0x01, 0x09, 0x10, 0x05, 0x01};
constexpr std::uint8_t DATA[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr std::uint8_t SHA256_ALGORITHM[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};

// Attribute ::= SEQUENCE { attrType, attrValues SET OF } with one value.
Bytes attribute(View type, View value) {
    Bytes content;
    append(content, type);
    append_tlv(content, SET, value);
    return tlv(SEQUENCE, content);
}

// SigningCertificateV2 with one ESSCertIDv2: the certificate's SHA-256 (the hash algorithm is
// the default, so DER leaves it out) and its IssuerSerial.
Result<Bytes> signing_certificate_v2(View certificate) {
    // The certificate must yield its issuer and serial, or no ESSCertIDv2 can be built.
    auto signer = der::issuer_and_serial(certificate);
    if (!signer) return fail("Certificado inválido para o contêiner da assinatura.");
    std::uint8_t hash[32];
    unsigned int length = 0;
    // Both the call's status and the written length are checked, so a short digest is never used.
    if (EVP_Digest(certificate.data(), certificate.size(), hash, &length, EVP_sha256(), nullptr) !=
            1 ||
        length != sizeof hash)
        return fail("Erro ao calcular o hash SHA-256 do certificado");
    // The issuer is wrapped as a directoryName inside a one-element GeneralNames SEQUENCE, then
    // the serial follows it to form IssuerSerial.
    Bytes issuer_serial = tlv(SEQUENCE, tlv(DIRECTORY_NAME, signer->issuer));
    append(issuer_serial, signer->serial);
    Bytes cert_id = tlv(OCTET_STRING, View(hash, sizeof hash));
    append_tlv(cert_id, SEQUENCE, issuer_serial);
    // From the inside out, the three SEQUENCEs are ESSCertIDv2, the SEQUENCE OF certs, and
    // SigningCertificateV2.
    return tlv(SEQUENCE, tlv(SEQUENCE, tlv(SEQUENCE, cert_id)));
}

// SignaturePolicyId: the policy's OID, its hash as OtherHashAlgAndValue, and the URI qualifier.
Bytes signature_policy_id(const IcpBrasilPolicy& policy) {
    // The content starts with the policy OID, tag included.
    Bytes content = object_identifier(policy.oid);
    // OtherHashAlgAndValue is the SHA-256 AlgorithmIdentifier, copied whole, followed by the hash
    // as an OCTET STRING.
    Bytes hash(SHA256_ALGORITHM, SHA256_ALGORITHM + sizeof SHA256_ALGORITHM);
    append_tlv(hash, OCTET_STRING, policy.hash);
    append_tlv(content, SEQUENCE, hash);
    // The qualifier pairs its OID with the URI as an IA5String, and it sits in a one-element
    // SEQUENCE OF.
    Bytes qualifier(POLICY_URI_QUALIFIER, POLICY_URI_QUALIFIER + sizeof POLICY_URI_QUALIFIER);
    append_tlv(qualifier, IA5_STRING,
               View(reinterpret_cast<const std::uint8_t*>(policy.uri.data()), policy.uri.size()));
    append_tlv(content, SEQUENCE, tlv(SEQUENCE, qualifier));
    return tlv(SEQUENCE, content);
}

}  // namespace

std::vector<std::uint8_t> object_identifier(std::string_view dotted) {
    std::vector<unsigned long> arcs;
    while (!dotted.empty()) {
        const auto dot = dotted.find('.');
        const std::string_view arc = dotted.substr(0, dot);
        unsigned long value = 0;
        auto [end, ec] = std::from_chars(arc.data(), arc.data() + arc.size(), value);
        // An arc fails if it is empty or not all digits, or if it overflows unsigned long. So
        // "1..2" or "1.a" yields an empty result.
        if (ec != std::errc() || end != arc.data() + arc.size() || arc.empty()) return {};
        arcs.push_back(value);
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    // The first arc must be 0, 1 or 2, and under 0 or 1 the second must be below 40.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return {};
    Bytes body;
    // The lambda collects 7-bit groups low-first, then emits them high-first. Every group but the
    // last has bit 0x80 set. For example, 300 = 2·128 + 44 gives 0x82 0x2C.
    auto base128 = [&body](unsigned long value) {
        std::uint8_t digits[sizeof value * 2];
        int count = 0;
        do {
            digits[count++] = static_cast<std::uint8_t>(value & 0x7F);
            value >>= 7;
        } while (value);
        while (count > 1) body.push_back(static_cast<std::uint8_t>(digits[--count] | 0x80));
        body.push_back(digits[0]);
    };
    // The first two arcs share one value, 40·first + second. For "1.2.300" that is 42, so the body
    // is 2A 82 2C and the result is 06 03 2A 82 2C.
    base128(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
    return tlv(0x06, body);
}

Result<std::vector<std::uint8_t>> signed_attributes(std::span<const std::uint8_t, 32> digest,
                                                    std::span<const std::uint8_t> certificate,
                                                    const IcpBrasilPolicy* policy) {
    // A bad certificate fails before any attribute is built.
    auto signing_certificate = signing_certificate_v2(certificate);
    if (!signing_certificate) return fail(std::move(signing_certificate.error()));
    std::vector<Bytes> attributes = {
        attribute(CONTENT_TYPE, DATA),
        attribute(MESSAGE_DIGEST, tlv(OCTET_STRING, digest)),
        attribute(SIGNING_CERTIFICATE_V2, *signing_certificate),
    };
    if (policy)
        attributes.push_back(attribute(SIGNATURE_POLICY_IDENTIFIER, signature_policy_id(*policy)));
    // DER orders the elements of a SET OF by their encodings.
    std::sort(attributes.begin(), attributes.end());
    Bytes content;
    for (const Bytes& a : attributes) append(content, a);
    return tlv(SET, content);
}

}  // namespace agente
