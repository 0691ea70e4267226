#include "assinatura/sign_pdf/module_candidates.hpp"

#include "assinatura/sign_pdf/settings.hpp"
#include "assinatura/token/module_discovery.hpp"

namespace agente {

std::vector<std::string> pkcs11_module_candidates() {
    auto configured = configured_pkcs11_modules();
    if (!configured.empty()) return configured;
    return {PKCS11_MODULE_PATHS.begin(), PKCS11_MODULE_PATHS.end()};
}

Result<std::string> find_configured_pkcs11_module() {
    auto candidates = pkcs11_module_candidates();
    return find_pkcs11_module(candidates);
}

}  // namespace agente
