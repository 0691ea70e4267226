/*
 * Resolves a method and request target to a route by scanning a fixed table for an exact,
 * case-sensitive match.
 */
#include "http/router.hpp"

#include <array>

namespace agente::http {
namespace {

struct Entry {
    std::string_view method;
    std::string_view path;
    Route route;
};

// In registration order.
constexpr std::array<Entry, 4> ROUTES = {{
    {"GET", "/certificates", Route::certificates},
    {"POST", "/sign_challenge", Route::sign_challenge},
    {"POST", "/sign_bytes", Route::sign_bytes},
    {"POST", "/sign_pdf", Route::sign_pdf},
}};

}  // namespace

std::optional<Route> match_route(std::string_view method, std::string_view target) {
    // The query is cut at the first '?'; with none, find yields npos and substr keeps the whole
    // target.
    std::string_view path = target.substr(0, target.find('?'));
    for (const auto& e : ROUTES)
        if (e.path == path && e.method == method) return e.route;
    return std::nullopt;
}

}  // namespace agente::http
