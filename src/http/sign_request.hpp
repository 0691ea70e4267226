#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "utils/result.hpp"
#include "utils/stamp_request.hpp"

namespace agente::http {

// The body of the three POST routes.
struct SignRequest {
    std::string serial;
    // What is signed (the wire's `frase`): a challenge, a SHA-256 digest or a PDF, in Base64.
    std::string content;
    // The wire's `formato`, read for /sign_pdf only.
    std::optional<std::string> signature_format;
    // The page's Origin header, not a body member: the PIN dialog names who asks.
    std::optional<std::string> origin;
    // The wire's `carimbo`, read for /sign_pdf only: absent (or false or null) for an invisible
    // signature.
    std::optional<StampRequest> stamp;
};

// Which members a route reads besides `serial` and `frase`.
enum class RequestMembers { basic, with_signature_format };

// Nesting deeper than this is refused rather than parsed.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// Parses one JSON value (white space only around it): an object with the string members `serial`
// and `frase`, each once (other members ignored), or an array of exactly two strings. With
// `with_signature_format`, an object may also hold the string member `formato`, once, and the
// member `carimbo`: true, or an object with an integer `pagina` and a `retangulo` of four
// numbers, each optional; any other value of it (or a second one) reads as a stamp that is not
// well formed, refused later with its own text, not as a JSON error. The error
// is the description that follows "Json deserialize error: ". The body is taken over: its buffer
// becomes `content` when that text is unescaped (a Base64 document always is), so a large request
// is never held twice.
Result<SignRequest> read_sign_request(std::string&& body,
                                      RequestMembers members = RequestMembers::basic);

}  // namespace agente::http
