#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/token/module_registry.hpp"
#include "utils/result.hpp"

namespace agente {

// The install paths of the vendors' PKCS#11 modules, tried in this order.
#ifdef _WIN32
inline constexpr std::array<std::string_view, 5> PKCS11_MODULE_PATHS = {
    "C:\\Program Files\\Gemalto\\Classic Client\\idprimepkcs11.dll",
    "C:\\Program Files\\SafeNet\\Authentication\\SAC\\Win32\\cknfast.dll",
    "C:\\Windows\\System32\\libeTPkcs11.dll",
    "C:\\Windows\\System32\\pteidpkcs11.dll",
    "C:\\Windows\\System32\\aetpkss1.dll",
};
#else
inline constexpr std::array<std::string_view, 6> PKCS11_MODULE_PATHS = {
    "/usr/lib/libIDPrimePKCS11.so",
    "/usr/lib/libeTPkcs11.so",
    "/usr/local/lib/libpteidpkcs11.so",
    "/usr/lib/libaetpkss.so.3",
    "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
    "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so",
};
#endif

inline constexpr std::string_view NO_MODULE_TEXT = "Nenhuma biblioteca PKCS#11 válida encontrada.";

// A candidate that qualified, and its module as the registry keeps it.
struct FoundModule {
    std::string path;
    TokenModule module;
};

// The first candidate that loads, initialises and reports at least one slot with a token, its
// module taken from (and left in) `modules`: the run then works on the module the probe loaded.
// Fails with NO_MODULE_TEXT.
Result<FoundModule> find_pkcs11_module(ModuleRegistry& modules,
                                       std::span<const std::string> candidates);

// The same probe with modules of its own: each probed module is finalised and unloaded again
// before this returns.
Result<std::string> find_pkcs11_module(std::span<const std::string> candidates);

}  // namespace agente
