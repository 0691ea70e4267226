#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace agente::http {

// The status that refuses a request for its Host header, or 0 when it is served. The agent
// answers only to its own names (127.0.0.1, localhost, [::1], any case, with or without a port),
// so a page that rebinds its own DNS name to the loopback address reaches nothing: any other
// name is 403. A missing Host is served in HTTP/1.0, which has none, and broken framing in
// HTTP/1.1 (400), as are several Host fields. `host` is the field's value when there is exactly
// one; `count` the number of Host fields.
unsigned host_refusal(std::optional<std::string_view> host, std::size_t count, bool http10);

// True when `host` is one of the agent's own names, optionally followed by ":" and 1 to 5 digits.
bool is_own_host(std::string_view host);

}  // namespace agente::http
