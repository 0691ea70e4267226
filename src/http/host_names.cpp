/*
 * Decides whether a request's Host header names the agent itself. is_own_host matches each
 * loopback name as a case-insensitive prefix, then accepts only an empty rest or a colon and one
 * to five digits: "LocalHost:8080" passes, "localhost.example" does not. host_refusal turns the
 * field count and that match into a status.
 */
#include "http/host_names.hpp"

#include <algorithm>
#include <array>

#include "utils/text.hpp"

namespace agente::http {
namespace {

constexpr std::array<std::string_view, 3> OWN_NAMES = {"127.0.0.1", "localhost", "[::1]"};

bool is_port(std::string_view digits) {
    return !digits.empty() && digits.size() <= 5 &&
           std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_own_host(std::string_view host) {
    for (std::string_view name : OWN_NAMES) {
        if (host.size() < name.size() ||
            !equal_ignoring_ascii_case(host.substr(0, name.size()), name))
            continue;
        std::string_view rest = host.substr(name.size());
        // Anything else after the name (a dot, a longer name, a user part) is another host.
        if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return true;
    }
    return false;
}

unsigned host_refusal(std::optional<std::string_view> host, std::size_t count, bool http10) {
    // Checked first, so two Host fields are 400 even when both name the agent.
    if (count > 1) return 400;
    if (count == 0) return http10 ? 0 : 400;
    return host && is_own_host(*host) ? 0 : 403;
}

}  // namespace agente::http
