#pragma once

// The folder that holds the stand-in's certificate stores, as the command-line tools that fill and
// empty it see it (off Windows only; on Windows the system keeps its stores).
#ifndef _WIN32
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace agente::platform::crypt {

// The folder of a system store: $XDG_DATA_HOME/agente-pki/store/NAME.
std::optional<std::filesystem::path> store_directory(std::string_view store_name);

// The certificate of a store file (NAME.cer): DER as is, PEM decoded; other content is kept as
// it stands, so a damaged entry reaches its reader as the damaged bytes it is. Empty when the
// file cannot be read (the reason goes to stderr).
std::optional<std::vector<std::uint8_t>> read_certificate_file(const std::filesystem::path& path);

}  // namespace agente::platform::crypt
#endif
