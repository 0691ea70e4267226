#include "assinatura/listing/certificate_listing.hpp"

#include <unordered_set>

#include "assinatura/store/store.hpp"
#include "assinatura/token/token_certificates.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

using Certificates = std::vector<StoreCertificate>;

// The certificates of the module's tokens that are not listed yet; `listed` holds the Base64 of
// every certificate listed so far (one DER has one Base64 text).
void add_token_certificates(ModuleRegistry& modules, const std::string& path,
                            std::unordered_set<std::string>& listed, Certificates& out) {
    auto module = modules.module(path);
    if (!module) {
        // Most candidate paths name vendors the user does not have: only a real failure is told.
        if (module.error() != MODULE_NOT_FOUND_TEXT)
            trace("Certificados de token não listados (" + path + "): " + module.error());
        return;
    }
    auto certificates = read_token_certificates(*module);
    if (!certificates) {
        trace("Certificados de token não listados (" + path + "): " + certificates.error());
        return;
    }
    for (const auto& der : *certificates) {
        StoreCertificate record = certificate_record(der);
        if (listed.insert(record.base64).second) out.push_back(std::move(record));
    }
}

}  // namespace

Result<Certificates> list_certificates(ModuleRegistry& modules,
                                       std::span<const std::string> module_paths) {
    auto store = list_store_certificates();
    // An empty store is a failure of its own listing; a token may still have certificates.
    if (!store && store.error() != NO_STORE_CERTIFICATE_TEXT) return store;
    Certificates listed_certificates = store ? std::move(*store) : Certificates{};
    const std::size_t from_store = listed_certificates.size();

    std::unordered_set<std::string> listed;
    for (const auto& certificate : listed_certificates) listed.insert(certificate.base64);
    for (const auto& path : module_paths)
        add_token_certificates(modules, path, listed, listed_certificates);

    if (from_store == 0 && listed_certificates.empty()) return store;
    return listed_certificates;
}

}  // namespace agente
