#include "assinatura/token/module_registry.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "assinatura/token/token_operations.hpp"

namespace agente {
namespace {

bool is_regular_file(const std::string& path) {
    std::error_code error;
    auto status = std::filesystem::status(
        std::filesystem::path(std::u8string(path.begin(), path.end())), error);
    return !error && std::filesystem::is_regular_file(status);
}

}  // namespace

Result<TokenModule> ModuleRegistry::module(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(std::string(MODULE_NOT_FOUND_TEXT));
    if (auto kept = modules_.find(path); kept != modules_.end()) return kept->second;
    auto loaded = load(path);
    if (loaded) modules_.emplace(path, *loaded);
    return loaded;
}

Result<TokenModule> ModuleRegistry::load(const std::string& path) {
    if (!is_regular_file(path)) return fail(std::string(MODULE_NOT_FOUND_TEXT));
    auto library = load_module_library(path);
    if (!library) return fail(std::move(library.error()));
    // Another path of the same library: the loader gave the same handle, and a second
    // C_Initialize would find the module initialised. Dropping the new owner only returns the
    // loader's extra reference.
    for (const auto& [kept_path, kept] : modules_)
        if (kept->library() == (*library)->library()) return kept;
    if (auto initialized = initialize_module(**library); !initialized)
        return fail(std::move(initialized.error()));
    return library;
}

void ModuleRegistry::close() {
    std::map<std::string, TokenModule> released;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        released.swap(modules_);
    }
    // Outside the lock: finalising a module may take long, and nothing here needs the map.
    released.clear();
}

}  // namespace agente
