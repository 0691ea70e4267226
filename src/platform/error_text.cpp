/*
 * Turns the thread's last error into text. The code is mapped to an HRESULT, FormatMessageW looks
 * up its message, and the result joins that message, with trailing whitespace removed, to the code
 * in hex.
 */
#include <cstdio>
#include <string>

#include "platform/error_text.hpp"
#include "platform/windows.hpp"
#include "utils/wide_text.hpp"

namespace agente {

std::string windows_error_text() {
    const DWORD error = GetLastError();
    // HRESULT_FROM_WIN32: zero and values with the top bit set are HRESULTs already.
    const DWORD code =
        static_cast<std::int32_t>(error) <= 0 ? error : 0x80070000u | (error & 0xFFFFu);
    LPWSTR buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // A failed lookup leaves no buffer, so the message is then empty.
    std::size_t end = buffer != nullptr ? length : 0;
    while (end > 0) {
        const WCHAR c = buffer[end - 1];
        if (c != L'\t' && c != L'\n' && c != L'\v' && c != L'\f' && c != L'\r' && c != L' ') break;
        --end;
    }
    std::string message = utf8_from_wide(std::wstring_view(buffer, end));
    if (buffer != nullptr) LocalFree(buffer);

    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    // With no message, the hex code stands alone, e.g. "0x80070005".
    return message.empty() ? std::string(hex) : message + " (" + hex + ")";
}

}  // namespace agente
