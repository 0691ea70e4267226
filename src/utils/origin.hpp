#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agente {

// An origin as browsers serialize it, so that equal origins compare equal: scheme and host in
// lower case, the port left out when it is the scheme's default (http 80, https 443), no "/"
// after it. Nothing when `text` is not "scheme://host[:port]" ("null", a path, user info...).
std::optional<std::string> normalize_origin(std::string_view text);

}  // namespace agente
