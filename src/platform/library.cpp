// Dynamic libraries off Windows: LoadLibraryExW/GetProcAddress/FreeLibrary over dlopen/dlsym/
// dlclose, with the Windows error codes a caller would see there.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/testing.hpp"
#include "platform/win_kernel.hpp"
#include "utils/wide_text.hpp"

namespace {

// Stored and reported by SetThreadErrorMode; nothing else in this file reads it.
thread_local DWORD thread_error_mode = 0;

// The code LoadLibraryExW would leave for a file that did not load.
DWORD load_error(const std::string& path) {
    // A failed stat gives ERROR_ACCESS_DENIED on EACCES and ERROR_MOD_NOT_FOUND otherwise, e.g.
    // for a missing file.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
    if (S_ISDIR(info.st_mode)) return ERROR_ACCESS_DENIED;
    // The file exists and is not a directory but still did not load.
    return ERROR_BAD_EXE_FORMAT;
}

}  // namespace

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD) {
    if (auto code = agente::platform::detail::injected_failure("LoadLibraryExW")) {
        SetLastError(*code);
        return nullptr;
    }
    // The file handle must be null; the flags argument is ignored.
    if (!lpLibFileName || hFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto path = agente::utf8_from_wide(lpLibFileName);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // dlopen would wait on a FIFO or read a device: only a regular file is loaded from a path.
    struct stat info {};
    // Checked only for names containing '/', since a bare name goes through dlopen's own search; a
    // path that stat cannot read is left to dlopen.
    if (path.find('/') != std::string::npos && ::stat(path.c_str(), &info) == 0 &&
        !S_ISREG(info.st_mode)) {
        SetLastError(load_error(path));
        return nullptr;
    }
    // RTLD_NOW resolves every symbol now, so unresolved symbols fail the load here instead of at
    // first call. RTLD_LOCAL keeps the library's symbols out of later lookups.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(load_error(path));
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (auto code = agente::platform::detail::injected_failure("GetProcAddress")) {
        SetLastError(*code);
        return nullptr;
    }
    // A null module or name is reported as ERROR_INVALID_HANDLE.
    if (!hModule || !lpProcName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* symbol = ::dlsym(hModule, lpProcName);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    if (auto code = agente::platform::detail::injected_failure("FreeLibrary")) {
        SetLastError(*code);
        return FALSE;
    }
    // A dlclose failure is also reported as ERROR_INVALID_HANDLE.
    if (!hLibModule || ::dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetThreadErrorMode(DWORD dwNewMode, LPDWORD lpOldMode) {
    if (auto code = agente::platform::detail::injected_failure("SetThreadErrorMode")) {
        SetLastError(*code);
        return FALSE;
    }
    // lpOldMode is optional; the old mode is read before the new one replaces it.
    if (lpOldMode) *lpOldMode = thread_error_mode;
    thread_error_mode = dwNewMode;
    return TRUE;
}
