#pragma once

#include <ctime>

namespace agente {

// The broken-down UTC time of `seconds`, thread-safe on every system (gmtime_s takes its arguments
// in the reverse order of gmtime_r).
inline std::tm utc_time(std::time_t seconds) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    return utc;
}

}  // namespace agente
