#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/origin.hpp"

namespace agente::http {

// Where the origins the user allows come from (the settings file, which main knows): a cheap
// stamp that changes whenever the source does, and the values of its `allowed_origin` lines. An
// empty list leaves the service open to every origin; so does a source without functions.
struct OriginSource {
    std::function<std::string()> stamp;
    std::function<std::vector<std::string>()> read;
};

// One worker's copy of the policy, used on its loop only. Reads the source when made; before a
// request it looks at the stamp at most once per `recheck`, and reads the list again when the
// stamp has changed.
class AllowedOrigins {
  public:
    explicit AllowedOrigins(OriginSource source,
                            std::chrono::milliseconds recheck = std::chrono::seconds(1));

    // A request without Origin is always served: it comes from a local program, not a page.
    bool allows(const std::optional<std::string_view>& origin);

  private:
    void load(std::string stamp);

    OriginSource source_;
    std::chrono::milliseconds recheck_;
    std::chrono::steady_clock::time_point next_check_;
    std::string stamp_;
    bool restricted_ = false;
    std::vector<std::string> origins_;  // in the form normalize_origin gives
};

using ::agente::normalize_origin;

}  // namespace agente::http
