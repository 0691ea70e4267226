#pragma once

#include <map>
#include <mutex>
#include <string>

#include "assinatura/token/loaded_module.hpp"
#include "utils/result.hpp"

namespace agente {

// The PKCS#11 modules the agent has loaded, each loaded and initialised once and kept: a vendor
// module may take seconds to initialise, far more than a signature. One object, owned by the
// runtime and passed to every run and listing; thread-safe.
//
// The registry keeps modules only: every caller still lists slots and opens its own sessions, so
// a token swapped between two calls is found. A module that fails to load or initialise is not
// kept, so the next call tries it again.
//
// Modules are initialised with CKF_OS_LOCKING_OK; one that accepts it must serve calls from
// several threads at once, which lets a listing run beside a signing run.
class ModuleRegistry {
  public:
    ModuleRegistry() = default;
    ~ModuleRegistry() { close(); }
    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    // The module at `path` (UTF-8), loaded and initialised on first use. `path` must name a
    // regular file. Two paths of one library (a link) share one module. A module that some other
    // code of the process has already initialised is used as it is, and never finalised here.
    Result<TokenModule> module(const std::string& path);

    // Lets go of every module: each is finalised and unloaded as soon as no run holds it any
    // more, so a run still in flight keeps its module to the end. Afterwards module() fails.
    void close();

  private:
    Result<TokenModule> load(const std::string& path);

    std::mutex mutex_;
    std::map<std::string, TokenModule> modules_;  // by path, as asked
    bool closed_ = false;
};

// The text of a module path that names no regular file, and of a registry already closed.
inline constexpr std::string_view MODULE_NOT_FOUND_TEXT = "Biblioteca PKCS#11 não encontrada.";

}  // namespace agente
