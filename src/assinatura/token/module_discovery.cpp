/*
 * Tries candidate PKCS#11 module paths in order through a ModuleRegistry and stops at the first
 * one whose list of slots with a token is not empty. The path-only overload runs the same probe
 * with a registry that lives only for the call.
 */
#include "assinatura/token/module_discovery.hpp"

#include "assinatura/token/token_operations.hpp"

namespace agente {

Result<FoundModule> find_pkcs11_module(ModuleRegistry& modules,
                                       std::span<const std::string> candidates) {
    for (const auto& path : candidates) {
        auto module = modules.module(path);
        if (!module) continue;
        auto slots = list_token_slots(**module);
        // A failed slot listing counts the same as an empty one, so the loop moves on to the next
        // path.
        if (slots && !slots->empty()) return FoundModule{path, std::move(*module)};
    }
    return fail(std::string(NO_MODULE_TEXT));
}

Result<std::string> find_pkcs11_module(std::span<const std::string> candidates) {
    ModuleRegistry for_this_probe;
    auto found = find_pkcs11_module(for_this_probe, candidates);
    if (!found) return fail(std::move(found.error()));
    return std::move(found->path);
}

}  // namespace agente
