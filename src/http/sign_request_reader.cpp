#include "http/sign_request.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace agente::http {
namespace {

namespace json = boost::json;
using ec_t = json::error_code;

enum class Member { none, serial, frase, format };

// SAX handler: keeps only what a SignRequest needs and stops at the first fault, with the
// description of it.
class SignRequestHandler {
  public:
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    std::optional<std::string> serial;
    std::optional<std::string> frase;
    std::optional<std::string> format;
    bool reads_format = false;
    std::string fault;
    // When set, `frase` is this body's text at `frase_place` (offset, length), not yet copied.
    std::string_view source;
    std::optional<std::pair<std::size_t, std::size_t>> frase_place;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }

    bool on_object_begin(ec_t& ec) {
        if (depth_ == 0) {
            top_ = Top::object;
        } else if (!nested_value("map", ec)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, ec_t& ec) {
        --depth_;
        if (depth_ == 0) {
            if (!serial) return refuse("missing field `serial`", ec);
            if (!frase) return refuse("missing field `frase`", ec);
        }
        return true;
    }
    bool on_array_begin(ec_t& ec) {
        if (depth_ == 0) {
            top_ = Top::array;
        } else if (!nested_value("sequence", ec)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t n, ec_t& ec) {
        --depth_;
        if (depth_ == 0 && n != 2)
            return refuse(
                "invalid length " + std::to_string(n) + ", expected an array of two strings", ec);
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, ec_t&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, ec_t& ec) {
        if (depth_ != 1) return true;
        key_.append(s.data(), s.size());
        member_ = key_ == "serial"                    ? Member::serial
                  : key_ == "frase"                   ? Member::frase
                  : key_ == "formato" && reads_format ? Member::format
                                                      : Member::none;
        key_.clear();
        if (member_ == Member::serial && serial) return refuse("duplicate field `serial`", ec);
        if (member_ == Member::frase && frase) return refuse("duplicate field `frase`", ec);
        if (member_ == Member::format && format) return refuse("duplicate field `formato`", ec);
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, ec_t& ec) {
        if (depth_ == 0) return refuse("invalid type: string, expected struct SignRequest", ec);
        if (depth_ == 1 && (top_ == Top::array || member_ != Member::none))
            value_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, ec_t& ec) {
        if (depth_ == 0) return refuse("invalid type: string, expected struct SignRequest", ec);
        if (depth_ != 1) return true;
        Member target = member_;
        if (top_ == Top::array) {
            if (index_ >= 2) return refuse("invalid length, expected an array of two strings", ec);
            target = index_++ == 0 ? Member::serial : Member::frase;
        }
        if (target == Member::frase && value_.empty() && in_source(s)) {
            // Unescaped and whole in the body: only its place is noted, no copy is made.
            frase_place = {static_cast<std::size_t>(s.data() - source.data()), s.size()};
            frase.emplace();
        } else {
            value_.append(s.data(), s.size());
            if (target == Member::serial) serial = std::move(value_);
            if (target == Member::frase) frase = std::move(value_);
            if (target == Member::format) format = std::move(value_);
        }
        value_.clear();
        member_ = Member::none;
        return true;
    }

    bool on_number_part(json::string_view, ec_t&) { return true; }
    bool on_int64(std::int64_t, json::string_view, ec_t& ec) { return scalar("integer", ec); }
    bool on_uint64(std::uint64_t, json::string_view, ec_t& ec) { return scalar("integer", ec); }
    bool on_double(double, json::string_view, ec_t& ec) { return scalar("floating point", ec); }
    bool on_bool(bool, ec_t& ec) { return scalar("boolean", ec); }
    bool on_null(ec_t& ec) { return scalar("null", ec); }
    bool on_comment_part(json::string_view, ec_t&) { return true; }
    bool on_comment(json::string_view, ec_t&) { return true; }

  private:
    enum class Top { none, object, array };

    bool in_source(json::string_view s) const {
        const std::less_equal<const char*> at_most;
        return source.data() != nullptr && at_most(source.data(), s.data()) &&
               at_most(s.data() + s.size(), source.data() + source.size());
    }

    bool refuse(std::string text, ec_t& ec) {
        fault = std::move(text);
        ec = json::error::syntax;  // any code stops the parser; `fault` holds the description
        return false;
    }
    // A non-string value where a SignRequest member or array element stands.
    bool wrong_type(std::string_view kind, ec_t& ec) {
        if (depth_ == 0)
            return refuse("invalid type: " + std::string(kind) + ", expected struct SignRequest",
                          ec);
        return refuse("invalid type: " + std::string(kind) + ", expected a string", ec);
    }
    bool counts(ec_t& ec) {
        if (top_ == Top::array && index_ >= 2)
            return refuse("invalid length, expected an array of two strings", ec);
        return top_ == Top::array || member_ != Member::none;
    }
    bool scalar(std::string_view kind, ec_t& ec) {
        if (depth_ == 0) return wrong_type(kind, ec);
        if (depth_ != 1) return true;
        if (!fault.empty()) return false;
        if (counts(ec)) return wrong_type(kind, ec);
        if (!fault.empty()) return false;
        member_ = Member::none;
        return true;
    }
    bool nested_value(std::string_view kind, ec_t& ec) {
        if (depth_ != 1) return true;
        if (counts(ec)) return wrong_type(kind, ec);
        if (!fault.empty()) return false;
        member_ = Member::none;
        return true;
    }

    std::size_t depth_ = 0;
    Top top_ = Top::none;
    Member member_ = Member::none;
    std::size_t index_ = 0;
    std::string key_;
    std::string value_;
};

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string at_position(std::string_view body, std::size_t offset) {
    offset = std::min(offset, body.size());
    std::size_t line = 1 + std::count(body.begin(), body.begin() + offset, '\n');
    std::size_t last_newline = body.substr(0, offset).rfind('\n');
    std::size_t column =
        last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads `body` into `handler`'s members; false with the description in `error` when refused.
bool read_into(std::string_view body, bool frase_in_place,
               json::basic_parser<SignRequestHandler>& parser, std::string& error) {
    if (frase_in_place) parser.handler().source = body;
    ec_t ec;
    std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    auto& handler = parser.handler();
    if (!handler.fault.empty()) {
        error = handler.fault + at_position(body, used);
        return false;
    }
    if (ec) {
        error = ec.message() + at_position(body, used);
        return false;
    }
    if (std::any_of(body.begin() + used, body.end(), [](char c) { return !is_ws(c); })) {
        error = "trailing characters" + at_position(body, used);
        return false;
    }
    return true;
}

json::parse_options reader_options() {
    json::parse_options options;
    options.max_depth = JSON_MAX_DEPTH;
    return options;
}

}  // namespace

bool read_sign_request(std::string_view body, SignRequest& request, std::string& error,
                       RequestMembers members) {
    json::basic_parser<SignRequestHandler> parser(reader_options());
    parser.handler().reads_format = members == RequestMembers::with_format;
    if (!read_into(body, false, parser, error)) return false;
    auto* handler = &parser.handler();
    request.serial = std::move(*handler->serial);
    request.frase = std::move(*handler->frase);
    request.format = std::move(handler->format);
    return true;
}

bool take_sign_request(std::string&& body, SignRequest& request, std::string& error,
                       RequestMembers members) {
    json::basic_parser<SignRequestHandler> parser(reader_options());
    parser.handler().reads_format = members == RequestMembers::with_format;
    if (!read_into(body, true, parser, error)) return false;
    auto* handler = &parser.handler();
    request.serial = std::move(*handler->serial);
    request.format = std::move(handler->format);
    if (handler->frase_place) {
        // The text moves to the front of the body, which then becomes `frase`.
        const auto [offset, length] = *handler->frase_place;
        std::memmove(body.data(), body.data() + offset, length);
        body.resize(length);
        request.frase = std::move(body);
    } else {
        request.frase = std::move(*handler->frase);
    }
    return true;
}

}  // namespace agente::http
