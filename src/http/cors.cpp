/*
 * Answers cross-origin checks: a preflight OPTIONS request gets a fixed policy response, and every
 * other response gets the matching allow, expose and vary headers. is_preflight must hold before
 * preflight_response is called, since preflight_response reads request_method without checking it.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "utils/text.hpp"

namespace agente::http::cors {
namespace {

constexpr std::array<std::string_view, 9> ALLOWED_METHODS = {
    "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "PATCH", "TRACE"};
constexpr std::string_view ALLOWED_METHODS_TEXT =
    "GET, POST, PUT, DELETE, HEAD, OPTIONS, CONNECT, PATCH, TRACE";

// The tchar set of HTTP tokens: letters, digits and these fifteen symbols.
bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_tchar);
}

bool is_preflight(const RequestView& request) {
    return request.method == "OPTIONS" && request.request_method &&
           is_token(*request.request_method);
}

Response preflight_response(const RequestView& request) {
    // The match is case-sensitive, so "get" is a valid token and counts as a preflight, yet gets
    // 400.
    if (std::ranges::find(ALLOWED_METHODS, *request.request_method) == ALLOWED_METHODS.end())
        return Response{400, {}, "Requested method is not allowed"};
    Response r{200, {}, {}};
    // The Origin is echoed rather than "*" because credentials are allowed. The requested headers
    // are echoed the same way, and max-age lets the browser cache the answer for 3600 seconds.
    if (request.origin) r.headers.emplace_back("access-control-allow-origin", *request.origin);
    r.headers.emplace_back("access-control-allow-methods", ALLOWED_METHODS_TEXT);
    if (request.request_headers)
        r.headers.emplace_back("access-control-allow-headers", *request.request_headers);
    r.headers.emplace_back("access-control-allow-credentials", "true");
    r.headers.emplace_back("access-control-max-age", "3600");
    // Chromium asks loopback services for this before a public page may call them.
    if (request.private_network && equal_ignoring_ascii_case(*request.private_network, "true"))
        r.headers.emplace_back("access-control-allow-private-network", "true");
    r.headers.emplace_back("vary", VARY);
    return r;
}

void apply_actual_headers(Response& response, const RequestView& request) {
    // Allow-origin is set first so that it is among the exposed names, which cover every header
    // present at this point.
    if (request.origin) response.set("access-control-allow-origin", std::string(*request.origin));
    if (!response.headers.empty()) {
        std::string names;
        for (const auto& [name, value] : response.headers) {
            // Example: with names "content-type", the name "type" is found as a substring, but ",
            // type, " is not in ", content-type, ", so "type" is still added.
            if (names.find(name) != std::string::npos) {
                // Names are few; a substring test is enough once delimited.
                std::string delimited = ", " + names + ", ";
                if (delimited.find(", " + name + ", ") != std::string::npos) continue;
            }
            if (!names.empty()) names += ", ";
            names += name;
        }
        response.set("access-control-expose-headers", std::move(names));
    }
    response.set("access-control-allow-credentials", "true");
    if (const std::string* vary = response.find("vary"))
        response.set("vary", *vary + ", " + std::string(VARY));
    else
        response.headers.emplace_back("vary", VARY);
}

}  // namespace agente::http::cors
