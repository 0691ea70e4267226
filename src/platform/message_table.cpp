/*
 * Emulates FormatMessageW and LocalFree off Windows with fixed English message tables.
 * find_message picks a table by the form of the code: plain Win32 codes and their 0x8007xxxx
 * HRESULT form go to WIN32_MESSAGES, and every other code must match an HRESULT_MESSAGES entry
 * exactly. FormatMessageW converts the chosen UTF-8 text to wide characters. It then copies it,
 * inserts such as %1 included, into the caller's buffer or into one it allocates with calloc,
 * which LocalFree later releases with free.
 */
#include <cstdlib>
#include <string_view>

#include "platform/crypt_internal.hpp"
#include "platform/testing.hpp"

namespace {

// One table row: the code as it is looked up, and the text FormatMessageW returns for it, trailing
// CR LF included.
struct Message {
    DWORD code;
    std::string_view text;
};

// The English system texts, with the line end Windows puts on them. Win32 codes are also found
// in their HRESULT form (0x8007xxxx).
constexpr Message WIN32_MESSAGES[] = {
    {0, "The operation completed successfully.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {193, "%1 is not a valid Win32 application.\r\n"},
    {234, "More data is available.\r\n"},
    {317,
     "The system cannot find message text for message number 0x%1 in the message file for "
     "%2.\r\n"},
};

// Matched on the full 32-bit code, not on its low word.
constexpr Message HRESULT_MESSAGES[] = {
    {0x80090001, "Bad UID.\r\n"},
    {0x80090002, "Bad Hash.\r\n"},
    {0x80090003, "Bad Key.\r\n"},
    {0x80090004, "Bad Length.\r\n"},
    {0x80090006, "Invalid Signature.\r\n"},
    {0x80090008, "Invalid algorithm specified.\r\n"},
    {0x80090009, "Invalid flags specified.\r\n"},
    {0x8009000A, "Invalid type specified.\r\n"},
    {0x8009000C, "Hash not valid for use in specified state.\r\n"},
    {0x8009000D, "Key does not exist.\r\n"},
    {0x8009000E, "Insufficient memory available for the operation.\r\n"},
    {0x80090014, "Invalid provider type specified.\r\n"},
    {0x80090016, "Keyset does not exist\r\n"},
    {0x80090017, "Provider type not defined.\r\n"},
    {0x80090019, "The requested provider does not exist.\r\n"},
    {0x80092004, "Cannot find object or property.\r\n"},
    {0x8010006E, "The action was cancelled by the user.\r\n"},
};

// Set as the last error when a caller's own buffer cannot hold the text and its terminator.
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
// Set when find_message knows no text for the code; NTE_INVALID_HANDLE, for example, is in neither
// table.
constexpr DWORD ERROR_MESSAGE_NOT_FOUND = 317;

// Returns a pointer into a static table, valid for the whole run, or nullptr. Example: 0x80070005
// and 5 both reduce to 5 and give "Access is denied.", while 0x80090016 skips the Win32 table and
// matches its HRESULT row.
const std::string_view* find_message(DWORD code) {
    if (code == 0 || (code & 0xFFFF0000u) == 0x80070000u || code < 0x10000) {
        const DWORD win32 = code & 0xFFFF;
        for (const auto& m : WIN32_MESSAGES) {
            if (m.code == win32) return &m.text;
        }
        return nullptr;
    }
    for (const auto& m : HRESULT_MESSAGES) {
        if (m.code == code) return &m.text;
    }
    return nullptr;
}

}  // namespace

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer,
                            DWORD nSize, va_list*) {
    using agente::platform::crypt::failed;
    // A test-injected failure comes before any argument check, so it fires even on calls that
    // would be refused.
    if (auto code = agente::platform::detail::injected_failure("FormatMessageW")) {
        return failed<DWORD>(*code, 0);
    }
    // Only system messages are served, and lpBuffer is needed in both modes: as the text buffer,
    // or as the place that receives the allocated pointer.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
        return failed<DWORD>(ERROR_INVALID_PARAMETER, 0);
    }
    const std::string_view* text = find_message(dwMessageId);
    if (text == nullptr) return failed<DWORD>(ERROR_MESSAGE_NOT_FOUND, 0);
    // The length counts wide characters after conversion, not UTF-8 bytes; for these ASCII texts
    // the two are equal.
    const std::wstring units = agente::wide_from_utf8(*text);
    const std::size_t length = units.size();

    WCHAR* out = lpBuffer;
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // lpBuffer then receives a buffer of at least nSize characters, freed with LocalFree.
        const std::size_t count = length + 1 > nSize ? length + 1 : nSize;
        out = static_cast<WCHAR*>(std::calloc(count, sizeof(WCHAR)));
        if (out == nullptr) return failed<DWORD>(ERROR_NOT_ENOUGH_MEMORY, 0);
        *reinterpret_cast<LPWSTR*>(lpBuffer) = out;
    } else if (nSize < length + 1) {
        // Without allocation nSize must count the terminator too: 19 characters need nSize 20, and
        // nSize 19 fails here.
        return failed<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<WCHAR>(units[i]);
    out[length] = 0;
    // The count excludes the terminator, 19 in the example above; every table text is non-empty,
    // so 0 comes back only on failure.
    return static_cast<DWORD>(length);
}

// Releases buffers taken with calloc, such as FormatMessageW's; returns nullptr on success and
// hands hMem back on an injected failure, as the Windows call does.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (auto code = agente::platform::detail::injected_failure("LocalFree")) {
        return agente::platform::crypt::failed<HLOCAL>(*code, hMem);
    }
    std::free(hMem);
    return nullptr;
}
