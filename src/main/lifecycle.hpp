#pragma once

// The agent's lifecycle lines go to standard output, flushed at once: whoever started the agent
// reads them while it stops.
#include <cstdio>
#include <string_view>

namespace agente {

inline void lifecycle(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace agente
