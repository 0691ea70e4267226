/*
 * Builds the chain of issuer certificates for a certificate out of a list of candidates.
 * issuer_chain parses the certificate and every candidate once, then repeatedly finds a candidate
 * whose subject matches the current issuer. It appends that candidate's original DER bytes and
 * steps up to it. It stops at a root, an unmatched issuer, a repeat or MAX_CHAIN entries.
 */
#include "assinatura/keys/certificate_chain.hpp"

#include <algorithm>

#include "utils/openssl_owners.hpp"

namespace agente::keys {
namespace {

// Deeper than any real hierarchy (ICP-Brasil: root, one or two intermediates); bounds a loop of
// certificates that name each other.
constexpr std::size_t MAX_CHAIN = 8;

X509Owner parse(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    // The result is empty when d2i_X509 fails, and the loop below then skips that candidate.
    return X509Owner(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

bool self_signed(const X509* certificate) {
    return X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) ==
           0;
}

}  // namespace

std::vector<Der> issuer_chain(std::span<const std::uint8_t> certificate,
                              std::span<const Der> candidates) {
    std::vector<Der> chain;
    X509Owner current = parse(certificate);
    if (!current) return chain;
    std::vector<X509Owner> parsed;
    parsed.reserve(candidates.size());
    // parsed keeps the order of candidates, so a found index maps back to the original DER bytes.
    for (const Der& der : candidates) parsed.push_back(parse(der));

    while (chain.size() < MAX_CHAIN && !self_signed(current.get())) {
        const X509_NAME* issuer = X509_get_issuer_name(current.get());
        auto found = std::ranges::find_if(parsed, [&](const X509Owner& candidate) {
            return candidate && X509_NAME_cmp(X509_get_subject_name(candidate.get()), issuer) == 0;
        });
        // Reaching a self-signed issuer ends the walk without adding it.
        if (found == parsed.end() || self_signed(found->get())) break;
        const Der& der = candidates[static_cast<std::size_t>(found - parsed.begin())];
        // A repeated DER ends a naming loop before MAX_CHAIN is reached.
        if (std::ranges::find(chain, der) != chain.end()) break;
        chain.push_back(der);
        current = std::move(*found);
    }
    return chain;
}

}  // namespace agente::keys
