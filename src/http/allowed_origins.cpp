/*
 * Keeps one worker's view of the allowed-origin list in step with its source. The constructor
 * loads it once. Later, allows polls the stamp no more often than recheck_ and reloads only when
 * the stamp differs from the one last loaded.
 */
#include "http/allowed_origins.hpp"

#include <algorithm>

#include "utils/trace.hpp"

namespace agente::http {
AllowedOrigins::AllowedOrigins(OriginSource source, std::chrono::milliseconds recheck)
    : source_(std::move(source)), recheck_(recheck) {
    // A source missing either function is never read, so restricted_ stays false and every origin
    // is allowed.
    if (!source_.stamp || !source_.read) return;
    next_check_ = std::chrono::steady_clock::now() + recheck_;
    load(source_.stamp());
}

void AllowedOrigins::load(std::string stamp) {
    stamp_ = std::move(stamp);
    origins_.clear();
    auto listed = source_.read();
    // Any line at all turns the policy on: one the agent cannot read allows nothing, rather than
    // leaving the service open to every page.
    restricted_ = !listed.empty();
    for (const auto& value : listed) {
        if (auto origin = normalize_origin(value))
            origins_.push_back(std::move(*origin));
        else
            trace("Configuração allowed_origin ignorada: \"" + value +
                  "\" não é uma origem (esquema://host[:porta])");
    }
}

bool AllowedOrigins::allows(const std::optional<std::string_view>& origin) {
    if (source_.stamp && source_.read) {
        auto now = std::chrono::steady_clock::now();
        if (now >= next_check_) {
            next_check_ = now + recheck_;
            if (auto stamp = source_.stamp(); stamp != stamp_) load(std::move(stamp));
        }
    }
    // Matching compares normalized forms exactly. Once the list is on, an Origin that does not
    // normalize is refused.
    if (!restricted_ || !origin) return true;
    auto normalized = normalize_origin(*origin);
    return normalized && std::ranges::find(origins_, *normalized) != origins_.end();
}

}  // namespace agente::http
