#pragma once

#include <string>
#include <vector>

#include "utils/result.hpp"

namespace agente {

// The modules a run probes: the settings file's `pkcs11_module` paths when it names any,
// otherwise the vendors' install paths (PKCS11_MODULE_PATHS).
std::vector<std::string> pkcs11_module_candidates();

// The first of pkcs11_module_candidates() that sees a token (find_pkcs11_module).
Result<std::string> find_configured_pkcs11_module();

}  // namespace agente
