#ifndef _WIN32
// Dynamic libraries off Windows: LoadLibraryExW/GetProcAddress/FreeLibrary over dlopen/dlsym/
// dlclose, with the Windows error codes a caller would see there.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/testing.hpp"
#include "platform/win_kernel.hpp"

namespace {

thread_local DWORD thread_error_mode = 0;

// wchar_t is UTF-32 here; the file system speaks UTF-8.
std::string to_utf8(LPCWSTR text) {
    std::string out;
    for (; *text; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The code LoadLibraryExW would leave for a file that did not load.
DWORD load_error(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
    if (S_ISDIR(info.st_mode)) return ERROR_ACCESS_DENIED;
    return ERROR_BAD_EXE_FORMAT;
}

}  // namespace

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD) {
    if (auto code = platform::detail::injected_failure("LoadLibraryExW")) {
        SetLastError(*code);
        return nullptr;
    }
    if (!lpLibFileName || hFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto path = to_utf8(lpLibFileName);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(load_error(path));
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (auto code = platform::detail::injected_failure("GetProcAddress")) {
        SetLastError(*code);
        return nullptr;
    }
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
    if (auto code = platform::detail::injected_failure("FreeLibrary")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!hLibModule || ::dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetThreadErrorMode(DWORD dwNewMode, LPDWORD lpOldMode) {
    if (auto code = platform::detail::injected_failure("SetThreadErrorMode")) {
        SetLastError(*code);
        return FALSE;
    }
    if (lpOldMode) *lpOldMode = thread_error_mode;
    thread_error_mode = dwNewMode;
    return TRUE;
}
#endif
