#pragma once

// Text helpers for protocol and settings text, which is ASCII: none of them consults the locale.
#include <cstddef>
#include <string>
#include <string_view>

namespace agente {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lowercase(std::string_view text);

// Without leading and trailing spaces and horizontal tabs (HTTP's optional white space).
std::string_view trim_spaces_and_tabs(std::string_view text);
// Without leading and trailing spaces, tabs, CR, FF and VT (the blanks of a settings line).
std::string_view trim_ascii_blanks(std::string_view text);

// A value a request or a user sent, as quoted in an error text or a trace: at most
// INPUT_EXCERPT_CHARACTERS characters (UTF-8 code points), and when longer, its first ones
// followed by "…", so a hostile megabyte is never echoed back whole.
inline constexpr std::size_t INPUT_EXCERPT_CHARACTERS = 64;
std::string input_excerpt(std::string_view value);

// The two lower-case hexadecimal digits of `byte`, written at `out`; returns the end.
inline constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";
inline char* write_hex_byte(char* out, unsigned char byte) {
    *out++ = LOWER_HEX_DIGITS[byte >> 4];
    *out++ = LOWER_HEX_DIGITS[byte & 0x0F];
    return out;
}
inline void append_hex_byte(std::string& out, unsigned char byte) {
    out.push_back(LOWER_HEX_DIGITS[byte >> 4]);
    out.push_back(LOWER_HEX_DIGITS[byte & 0x0F]);
}

// The value of one hexadecimal digit, either case; -1 for any other character.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace agente
