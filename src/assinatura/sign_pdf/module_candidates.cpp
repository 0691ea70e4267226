/*
 * Chooses the PKCS#11 module paths a run probes and hands them to find_pkcs11_module. Configured
 * paths are used only when the settings file is not writable by others; otherwise the built-in
 * PKCS11_MODULE_PATHS are copied into the list.
 */
#include "assinatura/sign_pdf/module_candidates.hpp"

#include "assinatura/token/module_discovery.hpp"
#include "settings/settings_file.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

// Another user who can change the file must not be able to choose the code the agent runs.
bool trusted(const settings::Settings& settings) {
    // A file no one else can write is trusted without a trace line.
    if (!settings.writable_by_others) return true;
    const std::string path = settings::settings_file_path();
    trace("Configuração pkcs11_module ignorada: o arquivo " + path +
          " pode ser alterado por outros usuários. Restrinja o acesso com: chmod 600 " + path);
    return false;
}

}  // namespace

std::vector<std::string> pkcs11_module_candidates(const settings::Settings& settings) {
    // trusted() runs only when paths are configured, so the warning appears only when configured
    // paths are actually being dropped.
    if (!settings.pkcs11_modules.empty() && trusted(settings)) return settings.pkcs11_modules;
    return {PKCS11_MODULE_PATHS.begin(), PKCS11_MODULE_PATHS.end()};
}

Result<FoundModule> find_configured_pkcs11_module(ModuleRegistry& modules,
                                                  const settings::Settings& settings) {
    auto candidates = pkcs11_module_candidates(settings);
    return find_pkcs11_module(modules, candidates);
}

}  // namespace agente
