#include "assinatura/token/loaded_module.hpp"

#include <string>
#include <utility>

#include "assinatura/token/pkcs11_error.hpp"
#include "utils/wide_text.hpp"

namespace agente {
namespace {

// Owns a library handle until it is handed to a LoadedModule.
struct LibraryOwner {
    HMODULE handle;
    ~LibraryOwner() {
        if (handle) FreeLibrary(handle);
    }
    HMODULE release() { return std::exchange(handle, nullptr); }
};

// The texts reach the page, which must not learn paths of the user's machine: the run's trace
// has already named the module.
std::string load_failure(DWORD code) {
    return "Não foi possível carregar a biblioteca PKCS#11 (erro do sistema " +
           std::to_string(code) + ").";
}

}  // namespace

LoadedModule::~LoadedModule() {
    if (initialized_ && functions_.C_Finalize) functions_.C_Finalize(nullptr);
    FreeLibrary(library_);
}

Result<TokenModule> load_module_library(std::string_view path) {
    auto wide = wide_from_utf8(path);
    // No "insert a disk" or "bad image" dialog may stop a background process.
    DWORD previous_mode = 0;
    bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode) != FALSE;
    HMODULE handle = LoadLibraryExW(wide.c_str(), nullptr, 0);
    DWORD load_error = handle ? 0 : GetLastError();
    if (mode_set) SetThreadErrorMode(previous_mode, nullptr);
    if (!handle) return fail(load_failure(load_error));
    LibraryOwner library{handle};

    // Through void(*)(): the generic function pointer type a symbol is converted from.
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void (*)()>(GetProcAddress(handle, "C_GetFunctionList")));
    if (!get_function_list) return fail("A biblioteca PKCS#11 não exporta C_GetFunctionList.");
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = get_function_list(&list);
    if (rv != CKR_OK) return fail(pkcs11_error_text("GetFunctionList", rv));
    if (!list) return fail(pkcs11_error_text("GetFunctionList", CKR_FUNCTION_FAILED));
    auto module = std::make_shared<LoadedModule>(handle, *list);
    library.release();
    return module;
}

Result<void> initialize_module(LoadedModule& module) {
    auto initialize = module.functions().C_Initialize;
    if (!initialize) return fail(std::string(NULL_FUNCTION_TEXT));
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = initialize(&args);
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return {};
    if (rv != CKR_OK) return fail(pkcs11_error_text("Initialize", rv));
    module.mark_initialized();
    return {};
}

}  // namespace agente
