#include "utils/origin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "utils/text.hpp"

namespace agente {
namespace {

bool is_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    return std::ranges::all_of(scheme, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool is_host_char(char c) {
    // Bytes from 0x80 up pass, so a UTF-8 host is kept as it stands; '%' admits percent-encoding.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_host(std::string_view host) {
    if (host.empty()) return false;
    // Brackets must hold at least one hex digit, ':' or '.'; the IPv6 structure itself is not
    // checked.
    if (host.front() == '[')  // an IPv6 literal
        return host.size() > 2 && host.back() == ']' &&
               std::ranges::all_of(host.substr(1, host.size() - 2), [](char c) {
                   return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
               });
    return std::ranges::all_of(host, is_host_char);
}

// Empty for other schemes, which never equals a parsed port, so their port is always kept.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return {};
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view text) {
    auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string scheme = ascii_lowercase(text.substr(0, separator));
    std::string_view authority = text.substr(separator + 3);
    // Only one '/' is dropped; a path or a second slash leaves '/' in the host, and is_host fails.
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (!is_scheme(scheme)) return std::nullopt;

    // A colon after any "]" starts the port.
    std::string_view host = authority;
    std::string port;
    auto colon = authority.rfind(':');
    // In "[::1]" the last colon has a ']' after it, so no port is split. In "[::1]:8080" the split
    // is at the colon after ']'.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view digits = authority.substr(colon + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // An empty port ("host:"), a sign, trailing text such as "80x", or an overflow all refuse
        // the origin.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
            value > 65535)
            return std::nullopt;
        port = std::to_string(value);
    }
    if (!is_host(host)) return std::nullopt;
    std::string out = scheme + "://" + ascii_lowercase(host);
    if (!port.empty() && port != default_port(scheme)) out += ":" + port;
    return out;
}

}  // namespace agente
