/*
 * Reads a signing request body in one pass with a Boost.JSON SAX parser, keeping only what a
 * SignRequest needs and stopping at the first fault with a text that ends in its line and column.
 * The handler tracks how many containers are open, whether the top value is an object or a
 * two-string array, and which member the next value belongs to. A `carimbo` value is read into a
 * StampRequest, and its faults only mark it not well formed instead of stopping the parse.
 * read_into runs the parser over the whole body and checks for trailing text. read_sign_request
 * then moves the fields out; when `frase` was found whole inside the body, it shifts that text to
 * the body's front and reuses the buffer as `content`.
 */
#include "http/sign_request.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agente::http {
namespace {

namespace json = boost::json;
using ec_t = json::error_code;

// Which request member the next value at depth 1 fills; `none` means the value is read past.
enum class Member { none, serial, content, signature_format, stamp };

// Where the reading of a `carimbo` object stands: its members' values and the box's numbers.
enum class StampPart { none, page, box, other };

// SAX handler: keeps only what a SignRequest needs and stops at the first fault, with the
// description of it.
class SignRequestHandler {
  public:
    // basic_parser reads these limits from its handler; the largest size_t leaves object, array,
    // key and string lengths unbounded here, so only max_depth limits the shape.
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    std::optional<std::string> serial;
    std::optional<std::string> content;
    std::optional<std::string> signature_format;
    std::optional<StampRequest> stamp;
    // When false, `formato` and `carimbo` read as unknown members and their values are skipped.
    bool reads_signature_format = false;
    // Non-empty once refuse has run; read_into prefers it over the parser's generic error code.
    std::string fault;
    // When set, `content` is this body's text at `content_place` (offset, length), not yet copied.
    std::string_view source;
    std::optional<std::pair<std::size_t, std::size_t>> content_place;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }

    // The `carimbo` value as an object opens the stamp. An object nested inside the stamp only
    // marks it not well formed. Depth 0 makes the request an object. Anywhere else, nested_value
    // refuses it if it stands where a string member is read.
    bool on_object_begin(ec_t& ec) {
        if (in_stamp_value()) {
            if (!stamp) stamp.emplace();
            stamp_object_ = true;
            member_ = Member::none;
        } else if (in_stamp_object()) {
            stamp_not_well_formed();
        } else if (depth_ == 0) {
            top_ = Top::object;
        } else if (!nested_value("map", ec)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, ec_t& ec) {
        --depth_;
        // Back at depth 1 means the object just closed was the `carimbo` one itself; objects
        // nested deeper in it close at higher depths and leave the flag set.
        if (depth_ == 1 && stamp_object_) stamp_object_ = false;
        // The end of the top object is the one place where missing members can be seen; a top
        // array gets its check from the element count instead.
        if (depth_ == 0) {
            if (!serial) return refuse("missing field `serial`", ec);
            if (!content) return refuse("missing field `frase`", ec);
        }
        return true;
    }
    // Inside the stamp object, only the array after `retangulo` is collected (its numbers sit at
    // depth 3). Any other array there, or an array as the `carimbo` value itself, marks the stamp
    // not well formed.
    bool on_array_begin(ec_t& ec) {
        if (in_stamp_value()) {
            stamp_not_well_formed();
            member_ = Member::none;
        } else if (depth_ == 2 && stamp_object_ && stamp_part_ == StampPart::box) {
            box_.clear();
            in_box_ = true;
        } else if (in_stamp_object()) {
            stamp_not_well_formed();
        } else if (depth_ == 0) {
            top_ = Top::array;
        } else if (!nested_value("sequence", ec)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t n, ec_t& ec) {
        --depth_;
        // The `retangulo` array just closed; it must hold exactly four numbers. For example, [10,
        // 20, 200, 80] sets the box, while [10, 20] leaves the stamp not well formed.
        if (in_box_ && depth_ == 2) {
            in_box_ = false;
            stamp_part_ = StampPart::none;
            if (box_.size() == 4)
                stamp->box = std::array{box_[0], box_[1], box_[2], box_[3]};
            else
                stamp_not_well_formed();
            return true;
        }
        // `n` is the parser's element count for the top array. For example, [] gives "invalid
        // length 0, expected an array of two strings"; a third string was already refused in
        // on_string.
        if (depth_ == 0 && n != 2)
            return refuse(
                "invalid length " + std::to_string(n) + ", expected an array of two strings", ec);
        return true;
    }

    // A key may arrive in several pieces; they gather in key_ only at the levels whose keys
    // matter, and on_key adds the last piece.
    bool on_key_part(json::string_view s, std::size_t, ec_t&) {
        if (depth_ == 1 || (depth_ == 2 && stamp_object_)) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, ec_t& ec) {
        if (depth_ == 2 && stamp_object_) return stamp_key(s);
        if (depth_ != 1) return true;
        key_.append(s.data(), s.size());
        member_ = key_ == "serial"                              ? Member::serial
                  : key_ == "frase"                             ? Member::content
                  : key_ == "formato" && reads_signature_format ? Member::signature_format
                  : key_ == "carimbo" && reads_signature_format ? Member::stamp
                                                                : Member::none;
        key_.clear();
        // A second `carimbo` is not a JSON error: the stamp is marked not well formed and refused
        // later with its own text.
        if (member_ == Member::stamp && std::exchange(stamp_seen_, true)) stamp_not_well_formed();
        if (member_ == Member::serial && serial) return refuse("duplicate field `serial`", ec);
        if (member_ == Member::content && content) return refuse("duplicate field `frase`", ec);
        if (member_ == Member::signature_format && signature_format)
            return refuse("duplicate field `formato`", ec);
        return true;
    }

    // String pieces gather in value_ only where a request member or array element is read. Stamp
    // strings are skipped here and judged once the string is whole.
    bool on_string_part(json::string_view s, std::size_t, ec_t& ec) {
        if (in_stamp_value() || in_stamp_object()) return true;
        if (depth_ == 0) return refuse("invalid type: string, expected struct SignRequest", ec);
        if (depth_ == 1 && (top_ == Top::array || member_ != Member::none))
            value_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, ec_t& ec) {
        // A string as the `carimbo` value, or inside its object, marks the stamp not well formed
        // and is otherwise skipped.
        if (stamp_other_value()) return true;
        if (depth_ == 0) return refuse("invalid type: string, expected struct SignRequest", ec);
        if (depth_ != 1) return true;
        Member target = member_;
        // In a top array, the first string is `serial` and the second is `frase`.
        if (top_ == Top::array) {
            if (index_ >= 2) return refuse("invalid length, expected an array of two strings", ec);
            target = index_++ == 0 ? Member::serial : Member::content;
        }
        // An empty value_ means no earlier piece, so the view covers the whole text. Inside the
        // body, it is noted by place. For example, in {"serial":"1","frase":"QUJD"} that place is
        // offset 23, length 4. The empty `content` marks the member as present for the missing and
        // duplicate checks.
        if (target == Member::content && value_.empty() && in_source(s)) {
            // Unescaped and whole in the body: only its place is noted, no copy is made.
            content_place = {static_cast<std::size_t>(s.data() - source.data()), s.size()};
            content.emplace();
        } else {
            value_.append(s.data(), s.size());
            if (target == Member::serial) serial = std::move(value_);
            if (target == Member::content) content = std::move(value_);
            if (target == Member::signature_format) signature_format = std::move(value_);
        }
        value_.clear();
        member_ = Member::none;
        return true;
    }

    bool on_number_part(json::string_view, ec_t&) { return true; }
    // An integer right after `pagina` is the page. Otherwise it may be a box number or a stray
    // stamp value, and failing both it is a scalar where a member may stand.
    bool on_int64(std::int64_t v, json::string_view, ec_t& ec) {
        if (depth_ == 2 && stamp_object_ && stamp_part_ == StampPart::page) {
            stamp->page = v;
            stamp_part_ = StampPart::none;
            return true;
        }
        return stamp_number(static_cast<double>(v)) || scalar("integer", ec);
    }
    bool on_uint64(std::uint64_t v, json::string_view, ec_t& ec) {
        return stamp_number(static_cast<double>(v)) || scalar("integer", ec);
    }
    bool on_double(double v, json::string_view, ec_t& ec) {
        return stamp_number(v) || scalar("floating point", ec);
    }
    bool on_bool(bool v, ec_t& ec) {
        // `true` gives a stamp with its defaults, and `false` leaves none, for an invisible
        // signature.
        if (in_stamp_value()) {
            if (v && !stamp) stamp.emplace();  // a stamp seen twice stays not well formed
            member_ = Member::none;
            return true;
        }
        return stamp_other_value() || scalar("boolean", ec);
    }
    bool on_null(ec_t& ec) {
        if (in_stamp_value()) {  // the same as no stamp
            member_ = Member::none;
            return true;
        }
        return stamp_other_value() || scalar("null", ec);
    }
    bool on_comment_part(json::string_view, ec_t&) { return true; }
    bool on_comment(json::string_view, ec_t&) { return true; }

  private:
    // Whether strings fill members by key or by position.
    enum class Top { none, object, array };

    // The value of `carimbo` itself, and any value inside its object.
    bool in_stamp_value() const { return depth_ == 1 && member_ == Member::stamp; }
    bool in_stamp_object() const { return depth_ >= 2 && stamp_object_; }
    // Emplaces the stamp if needed, so a malformed `carimbo` is still present and can be refused
    // later.
    void stamp_not_well_formed() {
        if (!stamp) stamp.emplace();
        stamp->well_formed = false;
    }
    // Only `pagina` and `retangulo` are known; any other key marks the stamp not well formed. key_
    // may already hold pieces from on_key_part.
    bool stamp_key(json::string_view s) {
        key_.append(s.data(), s.size());
        stamp_part_ = key_ == "pagina"      ? StampPart::page
                      : key_ == "retangulo" ? StampPart::box
                                            : StampPart::other;
        if (stamp_part_ == StampPart::other) stamp_not_well_formed();
        key_.clear();
        return true;
    }
    // A number of the box, or a number where the stamp has none.
    bool stamp_number(double v) {
        // Depth 3 is the top object, the stamp object and the box array, so numbers nested deeper
        // in the box are stray.
        if (in_box_ && depth_ == 3) {
            box_.push_back(v);
            return true;
        }
        return stamp_other_value();
    }
    // A value of a type the stamp has not where it stands: not well formed, and read on.
    bool stamp_other_value() {
        if (in_stamp_value()) {
            member_ = Member::none;
        } else if (!in_stamp_object()) {
            return false;
        }
        stamp_not_well_formed();
        return true;
    }

    // std::less_equal gives a total order even for a view into the parser's own buffer, where the
    // built-in <= between unrelated arrays is unspecified.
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
    // True when the value stands where a string is read (an array element or a known member), so
    // its type is wrong. A third array element is refused here; that also returns false, with
    // `fault` set.
    bool counts(ec_t& ec) {
        if (top_ == Top::array && index_ >= 2)
            return refuse("invalid length, expected an array of two strings", ec);
        return top_ == Top::array || member_ != Member::none;
    }
    bool scalar(std::string_view kind, ec_t& ec) {
        // A scalar at the top is refused. Deeper than depth 1, it sits inside a skipped value and
        // is ignored.
        if (depth_ == 0) return wrong_type(kind, ec);
        if (depth_ != 1) return true;
        if (!fault.empty()) return false;
        if (counts(ec)) return wrong_type(kind, ec);
        // counts returns false both when it refuses and when the value belongs to a skipped
        // member; only `fault` tells them apart.
        if (!fault.empty()) return false;
        // The skipped member's value is done, so the next value does not inherit its slot.
        member_ = Member::none;
        return true;
    }
    // The same rule as scalar, for an object or array met at depth 1 (called before depth_ is
    // raised); "map" or "sequence" names it in the text.
    bool nested_value(std::string_view kind, ec_t& ec) {
        if (depth_ != 1) return true;
        if (counts(ec)) return wrong_type(kind, ec);
        if (!fault.empty()) return false;
        member_ = Member::none;
        return true;
    }

    // Open containers: 1 inside the top value, 2 inside `carimbo`'s object, 3 inside its box.
    std::size_t depth_ = 0;
    Top top_ = Top::none;
    Member member_ = Member::none;
    // The next element's position in a top array.
    std::size_t index_ = 0;
    std::string key_;
    std::string value_;
    bool stamp_seen_ = false;
    bool stamp_object_ = false;  // inside the `carimbo` object
    StampPart stamp_part_ = StampPart::none;
    bool in_box_ = false;
    std::vector<double> box_;
};

// JSON's four white-space characters, the only ones allowed after the value.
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

// Reads `body` into `handler`'s members, noting the place of an unescaped `content` instead of
// copying it; false with the description in `error` when refused.
bool read_into(std::string_view body, json::basic_parser<SignRequestHandler>& parser,
               std::string& error) {
    parser.handler().source = body;
    ec_t ec;
    // `false` declares the input complete, so a cut-off document fails instead of waiting for
    // more; `used` is where parsing stopped.
    std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    auto& handler = parser.handler();
    // refuse sets a generic syntax code, so the handler's own text is checked first.
    if (!handler.fault.empty()) {
        error = handler.fault + at_position(body, used);
        return false;
    }
    if (ec) {
        error = ec.message() + at_position(body, used);
        return false;
    }
    // Anything but white space after the parsed value is refused, with its position.
    if (std::any_of(body.begin() + used, body.end(), [](char c) { return !is_ws(c); })) {
        error = "trailing characters" + at_position(body, used);
        return false;
    }
    return true;
}

json::parse_options reader_options() {
    json::parse_options options;
    // Deeper nesting fails in the parser itself, before the handler sees it.
    options.max_depth = JSON_MAX_DEPTH;
    return options;
}

}  // namespace

Result<SignRequest> read_sign_request(std::string&& body, RequestMembers members) {
    json::basic_parser<SignRequestHandler> parser(reader_options());
    parser.handler().reads_signature_format = members == RequestMembers::with_signature_format;
    std::string error;
    if (!read_into(body, parser, error)) return fail(std::move(error));
    auto& handler = parser.handler();
    SignRequest request;
    // On success, both `serial` and `content` are set: a top object checks for both, a top array
    // needs exactly two strings, and any other top value is refused.
    request.serial = std::move(*handler.serial);
    request.signature_format = std::move(handler.signature_format);
    request.stamp = handler.stamp;
    if (handler.content_place) {
        // The text moves to the front of the body, which then becomes `content`.
        const auto [offset, length] = *handler.content_place;
        // memmove, since the text and the front of the body may overlap. In the example above, 4
        // bytes move from offset 23 to 0, and the resize leaves "QUJD".
        std::memmove(body.data(), body.data() + offset, length);
        body.resize(length);
        request.content = std::move(body);
    } else {
        request.content = std::move(*handler.content);
    }
    return request;
}

}  // namespace agente::http
