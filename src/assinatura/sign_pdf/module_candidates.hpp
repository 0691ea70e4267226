#pragma once

#include <string>
#include <vector>

#include "assinatura/token/module_discovery.hpp"
#include "settings/settings.hpp"
#include "utils/result.hpp"

namespace agente {

// The modules a run probes: the `pkcs11_module` paths of `settings` when it names any, otherwise
// the vendors' install paths (PKCS11_MODULE_PATHS). A module path names code the agent loads
// and runs: paths from a file other users can change are ignored (with a trace line).
std::vector<std::string> pkcs11_module_candidates(const settings::Settings& settings);

// The first of pkcs11_module_candidates() that sees a token (find_pkcs11_module), its module
// kept in `modules`.
Result<FoundModule> find_configured_pkcs11_module(ModuleRegistry& modules,
                                                  const settings::Settings& settings);

}  // namespace agente
