/*
 * Turns the thread's last Windows error into the system's message for it, as UTF-8 without
 * trailing whitespace, followed by the code as an eight-digit hexadecimal HRESULT.
 */
#include <cstdio>
#include <string>

#include "assinatura/store/store.hpp"
#include "platform/windows.hpp"

namespace agente {
namespace {

// UTF-16 code units (in WCHAR, 16 or 32 bits wide) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const WCHAR* text, std::size_t length) {
    std::string out;
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < length; ++i) {
        // Only the low 16 bits count, so a 32-bit WCHAR is read the same as a 16-bit one.
        const auto unit = static_cast<char32_t>(text[i]) & 0xFFFF;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
            const auto low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // A high and a low surrogate make one code point: D83D DE00 gives 0x10000 + 0xF400
                // + 0x200 = 0x1F600, which takes four UTF-8 bytes.
                put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A high surrogate at the end or not followed by a low one, and any lone low surrogate,
        // become U+FFFD.
        put(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    return out;
}

}  // namespace

std::string windows_error_text() {
    // The error is read before any other call can overwrite it; error 5, for instance, becomes
    // 0x80070005 below.
    const DWORD error = GetLastError();
    // HRESULT_FROM_WIN32: zero and values with the top bit set are HRESULTs already.
    const DWORD code =
        static_cast<std::int32_t>(error) <= 0 ? error : 0x80070000u | (error & 0xFFFFu);
    LPWSTR buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // A failed FormatMessageW leaves the buffer null and gives an empty message.
    std::size_t end = buffer != nullptr ? length : 0;
    while (end > 0) {
        const WCHAR c = buffer[end - 1];
        if (c != L'\t' && c != L'\n' && c != L'\v' && c != L'\f' && c != L'\r' && c != L' ') break;
        --end;
    }
    std::string message = utf16_to_utf8(buffer, end);
    if (buffer != nullptr) LocalFree(buffer);

    char hex[16];
    // Ten characters and the terminator fit in 16.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return message.empty() ? std::string(hex) : message + " (" + hex + ")";
}

}  // namespace agente
