/*
 * Checks a request body's framing and content type, and builds the plain-text refusals for a body
 * that cannot be read. is_json_media_type tests type and subtype as tokens and each parameter as
 * token=token or a quoted string, then the subtype name. transfer_coding_refusal counts the
 * comma-separated codings; the remaining functions only format a status and text.
 */
#include "http/request_body.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "http/cors.hpp"
#include "http/settings.hpp"
#include "utils/text.hpp"

namespace agente::http {
namespace {

constexpr std::string_view READING_PAYLOAD = "Error that occur during reading payload: ";

// parameter = token "=" ( token / quoted-string )
bool is_parameter(std::string_view p) {
    auto eq = p.find('=');
    if (eq == std::string_view::npos || !cors::is_token(p.substr(0, eq))) return false;
    std::string_view value = p.substr(eq + 1);
    // Any value opening and closing with a quote counts as quoted; its inside is not examined.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return true;
    return cors::is_token(value);
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
    std::string_view rest = content_type;
    auto semicolon = rest.find(';');
    std::string_view essence = trim_spaces_and_tabs(rest.substr(0, semicolon));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!cors::is_token(type) || !cors::is_token(subtype)) return false;
    // Parameters must be well formed for the header to parse at all; quoted values holding ';'
    // are rare enough in a JSON content type to be read as plain splits.
    while (semicolon != std::string_view::npos) {
        rest = rest.substr(semicolon + 1);
        semicolon = rest.find(';');
        std::string_view parameter = trim_spaces_and_tabs(rest.substr(0, semicolon));
        // A trailing ';' with nothing after it, as in "application/json;", is accepted; an empty
        // parameter between two ';' fails is_parameter.
        if (parameter.empty() && semicolon == std::string_view::npos) break;
        if (!is_parameter(parameter)) return false;
    }
    std::string sub = ascii_lowercase(subtype);
    // The size test rejects a bare "+json"; "ld+json" and "JSON" pass after lowercasing.
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

unsigned transfer_coding_refusal(std::string_view codings, bool http10) {
    int chunked = 0, others = 0;
    bool chunked_last = false;
    while (!codings.empty()) {
        auto comma = codings.find(',');
        std::string_view element = trim_spaces_and_tabs(codings.substr(0, comma));
        codings = comma == std::string_view::npos ? std::string_view{} : codings.substr(comma + 1);
        if (element.empty()) continue;  // empty list elements are allowed and mean nothing
        // A coding may carry parameters ("gzip;q=1"): it is still a coding other than chunked.
        chunked_last = ascii_lowercase(element) == "chunked";
        if (chunked_last)
            ++chunked;
        else
            ++others;
    }
    // Other codings are checked before framing: "gzip, chunked" is 501 in HTTP/1.1 and 400 in
    // HTTP/1.0, while "chunked, chunked" is 400.
    if (others != 0) return http10 ? 400 : 501;
    if (http10 || chunked != 1 || !chunked_last) return 400;
    return 0;
}

Response content_type_error() {
    return text_response(400, "Content type error");
}

Response declared_length_too_large(std::uint64_t length) {
    return text_response(413, "JSON payload (" + std::to_string(length) +
                                  " bytes) is larger than allowed (limit: " +
                                  std::to_string(BODY_LIMIT) + " bytes).");
}

Response unsupported_content_encoding(std::string_view encoding) {
    return text_response(415, std::string(READING_PAYLOAD) +
                                  "Content-Encoding não suportado: " + input_excerpt(encoding));
}

Response body_too_slow() {
    // The one answer here with no body and no content type.
    return Response{408, {}, {}};
}

Response payload_limit_exceeded() {
    return text_response(
        413, "JSON payload has exceeded limit (" + std::to_string(BODY_LIMIT) + " bytes).");
}

// overflow chooses 413 instead of 400; the reason follows the fixed READING_PAYLOAD prefix.
Response payload_read_error(std::string_view reason, bool overflow) {
    return text_response(overflow ? 413 : 400, std::string(READING_PAYLOAD) + std::string(reason));
}

Response deserialize_error(std::string_view description) {
    return text_response(400, "Json deserialize error: " + std::string(description));
}

}  // namespace agente::http
