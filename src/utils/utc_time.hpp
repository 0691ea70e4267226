#pragma once

#include <chrono>
#include <ctime>
#include <string>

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

// `now` in UTC written with strftime's `format` (at most 63 characters of output).
inline std::string utc_text(std::chrono::system_clock::time_point now, const char* format) {
    const std::tm utc = utc_time(std::chrono::system_clock::to_time_t(now));
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &utc));
}

}  // namespace agente
