/*
 * Text helpers that work on bytes: case folding touches only A–Z, and trimming strips a fixed set
 * of blank bytes. input_excerpt counts UTF-8 code points by their lead bytes to cut a quoted value
 * after a fixed number of characters.
 */
#include "utils/text.hpp"

#include <algorithm>

namespace agente {
namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // When a first non-blank byte exists, a last one does too, and it is not before the first.
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // ranges::equal also needs equal lengths, so "ab" and "abc" differ.
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
    return trim(text, " \t");
}

std::string_view trim_ascii_blanks(std::string_view text) {
    return trim(text, " \t\r\f\v");
}

std::string input_excerpt(std::string_view value) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
        // On reaching the lead byte of the 65th character, the text is cut just before it, so the
        // 64 kept characters stay whole. For example, 65 ASCII bytes give the first 64 and "…".
        if (characters++ == INPUT_EXCERPT_CHARACTERS) return std::string(value.substr(0, i)) + "…";
    }
    return std::string(value);
}

}  // namespace agente
