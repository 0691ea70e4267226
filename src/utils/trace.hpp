#pragma once

#include <string_view>

namespace agente {

// Writes one trace line (a line feed is added) to standard error in a single write, so the lines
// of concurrent operations never interleave within a line.
void trace(std::string_view line);

}  // namespace agente
