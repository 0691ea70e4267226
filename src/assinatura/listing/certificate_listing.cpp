#include "assinatura/listing/certificate_listing.hpp"

#include <unordered_set>

#include "assinatura/store/store.hpp"

namespace agente {
namespace {

using Certificates = std::vector<StoreCertificate>;

// Appends the certificates of the module's tokens that are not listed yet; `listed` holds the
// Base64 of every certificate listed so far (one DER has one Base64 text).
void add_token_certificates(TokenCertificateCache& tokens, const std::string& path,
                            std::unordered_set<std::string>& listed, Certificates& out) {
    for (const auto& der : tokens.certificates(path)) {
        StoreCertificate record = certificate_record(der);
        if (listed.insert(record.base64).second) out.push_back(std::move(record));
    }
}

}  // namespace

Result<Certificates> list_certificates(TokenCertificateCache& tokens,
                                       std::span<const std::string> module_paths) {
    auto store = list_store_certificates();
    // An empty store is a failure of its own listing; a token may still have certificates.
    if (!store && store.error() != NO_STORE_CERTIFICATE_TEXT) return store;
    Certificates listed_certificates = store ? std::move(*store) : Certificates{};
    const std::size_t from_store = listed_certificates.size();

    std::unordered_set<std::string> listed;
    for (const auto& certificate : listed_certificates) listed.insert(certificate.base64);
    for (const auto& path : module_paths)
        add_token_certificates(tokens, path, listed, listed_certificates);

    if (from_store == 0 && listed_certificates.empty()) return store;
    return listed_certificates;
}

}  // namespace agente
