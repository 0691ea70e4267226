#pragma once

// The lines of the Assuan protocol pinentry speaks: requests from us, replies from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agente::ui::assuan {

// The error codes pinentry answers with (a GnuPG error source and code): the user cancelled or
// closed the dialog; the user pressed the "not ok" button.
inline constexpr std::uint32_t CANCELLED = 83886179;
inline constexpr std::uint32_t NOT_CONFIRMED = 83886194;

// A request line's parameter text: '%', CR, LF and every other control byte become %XX, so the
// text stays on one line; UTF-8 passes as is.
std::string escape(std::string_view text);
// The reverse, for data lines; malformed escapes are kept as they are.
std::string unescape(std::string_view text);

struct Reply {
    enum class Kind { ok, error, data, other } kind = Kind::other;
    std::uint32_t code = 0;  // of an error
    std::string_view text;   // after the keyword (a data line's escaped data)
};

// One reply line, without its line feed.
Reply parse_reply(std::string_view line);

// A request: the command, a space and the escaped parameter.
std::string request(std::string_view command, std::string_view parameter);

}  // namespace agente::ui::assuan
