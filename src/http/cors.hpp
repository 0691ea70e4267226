#pragma once

#include <optional>
#include <string_view>

#include "http/response.hpp"

namespace agente::http::cors {

// The request headers the cross-origin policy looks at.
struct RequestView {
    std::string_view method;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> request_method;   // access-control-request-method
    std::optional<std::string_view> request_headers;  // access-control-request-headers
    std::optional<std::string_view> private_network;  // access-control-request-private-network
};

inline constexpr std::string_view VARY =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

bool is_token(std::string_view text);

// An OPTIONS request whose access-control-request-method is a valid method token.
bool is_preflight(const RequestView& request);

// The policy's own answer to a preflight.
Response preflight_response(const RequestView& request);

// The headers every answer that is not a preflight answer receives.
void apply_actual_headers(Response& response, const RequestView& request);

}  // namespace agente::http::cors
