#pragma once

#include <string>
#include <string_view>

namespace agente::testing {

// Encodes `data` the way a client would send it with the given content-encoding (gzip, deflate,
// deflate-raw for raw deflate data, br, zstd).
std::string compress(std::string_view encoding, std::string_view data);

}  // namespace agente::testing
