#pragma once

#include <optional>
#include <string_view>

namespace agente::http {

enum class Route { certificates, sign_challenge, sign_bytes, sign_pdf };

// The route table: exact, case-sensitive path (query ignored) and method. No match is a 404.
std::optional<Route> match_route(std::string_view method, std::string_view target);

}  // namespace agente::http
