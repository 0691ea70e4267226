#pragma once

#include <string_view>

namespace agente::store {

// Writes one trace line to standard error in a single write, so lines of concurrent operations
// never interleave within a line.
void trace(std::string_view line);

}  // namespace agente::store
