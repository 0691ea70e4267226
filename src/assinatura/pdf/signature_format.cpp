/*
 * Picks the signature format a request names, the ICP-Brasil AD-RB policy to sign under, and the
 * SubFilter that goes with the format. The policy table is fixed and static, so pointers into it
 * stay valid for the whole program. format_container_signer ties these together: it returns a
 * closure that, for each document digest, builds the signed attributes when the format needs them
 * and passes digest and attributes to the caller's signer.
 */
#include "assinatura/pdf/signature_format.hpp"

#include "assinatura/pdf/signed_attributes.hpp"
#include "utils/text.hpp"
#include "utils/utc_time.hpp"

namespace agente {
namespace {

// ICP-Brasil's published PAdES AD-RB policies (policy OID, signPolicyHash, URI, validity); a
// test holds this table to the list in tests/pdf/expected/icp-brasil-policies.tsv.
constexpr IcpBrasilPolicy POLICIES[] = {
    {"PA_PAdES_AD_RB_v1_0",
     "2.16.76.1.7.1.11.1",
     {0x50, 0x1d, 0x69, 0xb4, 0xb7, 0x1f, 0xc6, 0xe5, 0x73, 0x23, 0xc2,
      0xc7, 0x41, 0x31, 0xa9, 0xc8, 0xc6, 0x24, 0x09, 0xbe, 0x37, 0x8b,
      0xa7, 0x88, 0xdc, 0x28, 0x85, 0x55, 0x61, 0x1b, 0x9e, 0x58},
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_0.der",
     "2015-08-25",
     "2029-03-02"},
    {"PA_PAdES_AD_RB_v1_1",
     "2.16.76.1.7.1.11.1.1",
     {0x44, 0xfc, 0x58, 0x16, 0xeb, 0x2d, 0x70, 0x5d, 0x8c, 0x8f, 0x02,
      0x2a, 0x7f, 0x93, 0xb3, 0xfb, 0x49, 0xed, 0xfa, 0xe1, 0xa7, 0xb9,
      0x14, 0x9e, 0xf6, 0xfa, 0xb8, 0x33, 0xe9, 0xbb, 0x63, 0xf8},
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_1.der",
     "2018-05-14",
     "2029-03-02"},
    {"PA_PAdES_AD_RB_v1_2",
     "2.16.76.1.7.1.11.1.2",
     {0xbf, 0x22, 0x35, 0x8c, 0x96, 0x3b, 0x52, 0x97, 0x1f, 0x18, 0xc8,
      0x22, 0xd8, 0x52, 0x9c, 0x51, 0x63, 0xfe, 0x55, 0xfa, 0x8e, 0xed,
      0x10, 0x68, 0xd3, 0x27, 0xad, 0xc6, 0xbc, 0x08, 0x2e, 0xe2},
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_2.der",
     "2025-06-12",
     "2037-10-22"},
    {"PA_PAdES_AD_RB_v1_3",
     "2.16.76.1.7.1.11.1.3",
     {0x23, 0xe4, 0xbe, 0x4b, 0x9b, 0x36, 0x21, 0x72, 0xe4, 0xeb, 0xb0,
      0xe7, 0x2b, 0x86, 0xa1, 0x33, 0xec, 0xe5, 0xaa, 0xd8, 0x43, 0xd8,
      0x65, 0x1c, 0x6e, 0x38, 0xa0, 0xba, 0x3f, 0x08, 0xfc, 0x60},
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_3.der",
     "2025-07-23",
     "2037-10-22"},
};

// The UTC day of `now` as YYYY-MM-DD, which orders as the dates of the table do.
std::string day_of(std::chrono::system_clock::time_point now) {
    // utc_text pads every field, so comparing these strings as text gives the same order as
    // comparing the days.
    return utc_text(now, "%Y-%m-%d");
}

}  // namespace

// The span views the static table, so it never dangles.
std::span<const IcpBrasilPolicy> icp_brasil_policies() {
    return POLICIES;
}

// An absent format means pkcs7. The match is exact and case-sensitive, so a value like "PAdES"
// falls through to the failure.
Result<SignatureKind> parse_signature_kind(const std::optional<std::string>& formato) {
    if (!formato || *formato == "pkcs7") return SignatureKind::pkcs7;
    if (*formato == "pades") return SignatureKind::pades;
    if (*formato == "pades-icp-brasil") return SignatureKind::pades_icp_brasil;
    return fail("Formato de assinatura desconhecido: " + input_excerpt(*formato));
}

Result<const IcpBrasilPolicy*> choose_icp_brasil_policy(
    const std::optional<std::string>& configured, std::chrono::system_clock::time_point now) {
    // A configured policy is taken as given, even if it is out of force on `now`. The first entry
    // whose name or OID equals the text wins.
    if (configured) {
        for (const IcpBrasilPolicy& policy : POLICIES)
            if (policy.name == *configured || policy.oid == *configured) return &policy;
        return fail("Política de assinatura ICP-Brasil desconhecida em icp_brasil_policy: " +
                    *configured);
    }
    // The policy must be in force on the day, with both bounds included. Among those in force, the
    // one with the latest start wins. Because the test is `<=`, a tie on start day goes to the
    // later table entry.
    const std::string today = day_of(now);
    const IcpBrasilPolicy* newest = nullptr;
    for (const IcpBrasilPolicy& policy : POLICIES)
        if (policy.in_force_from <= today && today <= policy.in_force_to &&
            (!newest || newest->in_force_from <= policy.in_force_from))
            newest = &policy;
    // The failure names the day, so the message shows which date had no policy.
    if (!newest) return fail("Nenhuma política de assinatura ICP-Brasil em vigor em " + today);
    return newest;
}

// Only pkcs7 gets adbe.pkcs7.detached. Both PAdES kinds share the CAdES SubFilter.
std::string_view sub_filter(SignatureKind kind) {
    return kind == SignatureKind::pkcs7 ? "adbe.pkcs7.detached" : "ETSI.CAdES.detached";
}

ContainerSigner format_container_signer(const SignatureFormat& format,
                                        std::vector<std::uint8_t> certificate,
                                        AttributeSigner sign) {
    // The closure owns the certificate and the signer. It holds `format.policy` only as a pointer,
    // so that policy must outlive the closure.
    return [format, certificate = std::move(certificate), sign = std::move(sign)](
               std::span<const std::uint8_t, 32> digest) -> Result<std::vector<std::uint8_t>> {
        // For PKCS #7 the attribute span is empty, and `sign` signs the document digest itself.
        if (format.kind == SignatureKind::pkcs7) return sign(digest, {});
        // For plain pades, `format.policy` is null, so no policy attribute is added.
        auto attributes = signed_attributes(digest, certificate, format.policy);
        if (!attributes) return fail(std::move(attributes.error()));
        return sign(digest, *attributes);
    };
}

}  // namespace agente
