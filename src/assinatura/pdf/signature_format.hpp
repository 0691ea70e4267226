#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/pdf/signature_embedding.hpp"
#include "utils/result.hpp"

namespace agente {

// The signature formats a request may choose with `formato`.
enum class SignatureKind {
    pkcs7,             // adbe.pkcs7.detached: the key signs the document digest, no attributes
    pades,             // ETSI.CAdES.detached, PAdES baseline B-B
    pades_icp_brasil,  // the same, under the ICP-Brasil AD-RB signature policy
};

// One ICP-Brasil PAdES AD-RB signature policy. `hash` is the signPolicyHash held inside the
// policy document (what sigPolicyHash carries), not the hash of the policy file.
struct IcpBrasilPolicy {
    std::string_view name;
    std::string_view oid;  // dotted
    std::array<std::uint8_t, 32> hash;
    std::string_view uri;
    std::string_view in_force_from;  // YYYY-MM-DD, both days included
    std::string_view in_force_to;
};

// Every policy the agent knows, oldest first.
std::span<const IcpBrasilPolicy> icp_brasil_policies();

struct SignatureFormat {
    SignatureKind kind = SignatureKind::pkcs7;
    const IcpBrasilPolicy* policy = nullptr;  // set for pades_icp_brasil only
};

// The format a request names: absent or "pkcs7", "pades", "pades-icp-brasil". Anything else
// fails with "Formato de assinatura desconhecido: " and the value.
Result<SignatureKind> parse_signature_kind(const std::optional<std::string>& formato);

// The policy to sign under: the one the settings name (by name or OID) when `configured` is
// set, else the newest one in force on the signing day.
Result<const IcpBrasilPolicy*> choose_icp_brasil_policy(
    const std::optional<std::string>& configured, std::chrono::system_clock::time_point now);

// The signature dictionary's SubFilter for a format.
std::string_view sub_filter(SignatureKind kind);

// Makes the detached container for a document digest and the DER SET OF signed attributes that
// go with it (empty for PKCS #7): with attributes, the key signs the digest of their encoding.
using AttributeSigner = std::function<Result<std::vector<std::uint8_t>>(
    std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> signed_attributes)>;

// The container signer for `format`: builds the signed attributes over each document digest
// (for the certificate `certificate`, DER) and hands both to `sign`.
ContainerSigner format_container_signer(const SignatureFormat& format,
                                        std::vector<std::uint8_t> certificate,
                                        AttributeSigner sign);

}  // namespace agente
