/*
 * Encodes and decodes Assuan lines. request builds a command line with its parameter escaped,
 * escape and unescape map bytes to and from '%' plus two hex digits, and parse_reply sorts a reply
 * line into OK, ERR or D with the text after the keyword.
 */
#include "ui/assuan.hpp"

#include <charconv>

#include "utils/text.hpp"

namespace agente::ui::assuan {

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Percent signs, control bytes and DEL are escaped so that a parameter can never end or
        // break the line: "100%" becomes "100%25".
        if (c == '%' || byte < 0x20 || byte == 0x7F) {
            out.push_back('%');
            append_hex_byte(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' not followed by two hex digits, such as a trailing "%4", is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 +
                                            hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Reply parse_reply(std::string_view line) {
    auto keyword_is = [&](std::string_view keyword) {
        // The keyword must stand alone or be followed by a space, so "DATA" does not match "D".
        return line == keyword || line.starts_with(std::string(keyword) + " ");
    };
    auto rest = [&](std::string_view keyword) {
        return line.size() > keyword.size() ? line.substr(keyword.size() + 1) : std::string_view{};
    };
    Reply reply;
    if (keyword_is("OK")) {
        reply.kind = Reply::Kind::ok;
        reply.text = rest("OK");
    } else if (keyword_is("ERR")) {
        reply.kind = Reply::Kind::error;
        reply.text = rest("ERR");
        // Text that does not start with digits leaves reply.code untouched.
        std::from_chars(reply.text.data(), reply.text.data() + reply.text.size(), reply.code);
    } else if (keyword_is("D")) {
        reply.kind = Reply::Kind::data;
        reply.text = rest("D");
    }
    return reply;
}

std::string request(std::string_view command, std::string_view parameter) {
    std::string line(command);
    if (!parameter.empty()) line.append(" ").append(escape(parameter));
    line.push_back('\n');
    return line;
}

}  // namespace agente::ui::assuan
