#pragma once

#include <string>
#include <string_view>

namespace agente {

// Wide text as the Windows API carries it: UTF-16 code units in wchar_t, whatever its width (16
// bits on Windows; 32 elsewhere, where our platform layer keeps UTF-16 units in it as well).

// Malformed UTF-8 sequences become U+FFFD.
std::wstring wide_from_utf8(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

}  // namespace agente
