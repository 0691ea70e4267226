#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace agente::http {

// The body of the three POST routes.
struct SignRequest {
    std::string serial;
    std::string frase;
    std::optional<std::string> format;  // `formato`, read for /sign_pdf only
};

// Which members a route reads besides `serial` and `frase`.
enum class RequestMembers { basic, with_format };

// Nesting deeper than this is refused rather than parsed.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// Parses one JSON value (white space only around it): an object with the string members `serial`
// and `frase`, each once (other members ignored), or an array of exactly two strings. With
// `with_format`, an object may also hold the string member `formato`, once. The error is the
// description that follows "Json deserialize error: ".
Result<SignRequest> parse_sign_request(std::string_view body,
                                       RequestMembers members = RequestMembers::basic);
// The same reading, reusing the body's buffer for `frase` when its text is unescaped (a Base64
// document always is), so a large request is never held twice.
Result<SignRequest> take_sign_request(std::string&& body,
                                      RequestMembers members = RequestMembers::basic);

// The same reading, for callers without the result type (the fuzz target): false, with the
// description in `error`, when the body is refused.
bool read_sign_request(std::string_view body, SignRequest& request, std::string& error,
                       RequestMembers members = RequestMembers::basic);
bool take_sign_request(std::string&& body, SignRequest& request, std::string& error,
                       RequestMembers members = RequestMembers::basic);

}  // namespace agente::http
