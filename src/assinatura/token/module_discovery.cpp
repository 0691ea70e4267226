#include "assinatura/token/module_discovery.hpp"

#include <filesystem>
#include <system_error>

#include "assinatura/token/loaded_module.hpp"
#include "assinatura/token/token_operations.hpp"

namespace agente {
namespace {

// Whether the module at `path` loads, initialises and sees a token. The module is released
// (finalised, unloaded) before this returns, whatever the answer.
bool qualifies(const std::string& path) {
    std::error_code error;
    auto status = std::filesystem::status(
        std::filesystem::path(std::u8string(path.begin(), path.end())), error);
    if (error || !std::filesystem::is_regular_file(status)) return false;
    auto module = load_module_library(path);
    if (!module || !initialize_module(**module)) return false;
    auto slots = list_token_slots(**module);
    return slots && !slots->empty();
}

}  // namespace

Result<std::string> find_pkcs11_module(std::span<const std::string> candidates) {
    for (const auto& path : candidates)
        if (qualifies(path)) return path;
    return fail(std::string(NO_MODULE_TEXT));
}

}  // namespace agente
