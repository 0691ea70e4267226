#pragma once

#include <string>
#include <string_view>

namespace agente {

// A UTF-8 path as the wide text LoadLibraryExW takes (UTF-16 on Windows, UTF-32 elsewhere);
// malformed sequences become U+FFFD.
std::wstring widen_path(std::string_view utf8);

}  // namespace agente
