#pragma once

#include <memory>
#include <string_view>

#include "assinatura/token/pkcs11.hpp"
#include "platform/windows.hpp"
#include "utils/result.hpp"

namespace agente {

// A PKCS#11 module loaded into the process: the library handle and a copy of its function list.
// Shared by the run and the sessions opened on it; the last release calls C_Finalize(NULL) (when
// our C_Initialize succeeded) and then unloads the library, ignoring both results.
class LoadedModule {
  public:
    LoadedModule(HMODULE library, const CK_FUNCTION_LIST& functions)
        : library_(library), functions_(functions) {}
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    const CK_FUNCTION_LIST& functions() const { return functions_; }
    HMODULE library() const { return library_; }
    // Called once our C_Initialize has answered CKR_OK: from then on the release finalises.
    void mark_initialized() { initialized_ = true; }

  private:
    HMODULE library_;
    CK_FUNCTION_LIST functions_;
    bool initialized_ = false;
};

using TokenModule = std::shared_ptr<LoadedModule>;

// Loads the library at `path` (UTF-8) with critical-error dialogs suppressed and takes a copy of
// its function list (C_GetFunctionList); the module is not initialised yet. A library that does
// not load or lacks C_GetFunctionList gives the loader's text.
Result<TokenModule> load_module_library(std::string_view path);

// C_Initialize with OS locking (no mutex callbacks, CKF_OS_LOCKING_OK). A module that answers
// CKR_CRYPTOKI_ALREADY_INITIALIZED was initialised by other code of the process: it is usable,
// and finalising it stays that code's business.
Result<void> initialize_module(LoadedModule& module);

}  // namespace agente
