#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace agente::http {

// True when the content type parses as a media type whose subtype is json or ends in +json.
bool is_json_media_type(std::string_view content_type);

// The status that refuses a request for its transfer codings (every Transfer-Encoding field
// value, joined by commas), or 0 when it has none or exactly "chunked", the one coding read here.
// Any other coding is not implemented (501); "chunked" twice, not last, or in an HTTP/1.0 request
// is broken framing (400). Either way the body cannot be delimited, so the connection closes.
unsigned transfer_coding_refusal(std::string_view codings, bool http10);

// The plain-text answers of reading a SignRequest: a content type that is not JSON, a declared
// Content-Length over the limit, a content coding no decoder reads (415, quoting it), a body that
// grows over the limit while read, a body that cannot be read, and a body that is no valid
// request. A body that does not arrive whole in its time gets an empty 408, as a late head does.
Response content_type_error();
Response declared_length_too_large(std::uint64_t);
Response unsupported_content_encoding(std::string_view encoding);
Response body_too_slow();
Response payload_limit_exceeded();
Response payload_read_error(std::string_view reason, bool overflow);
Response deserialize_error(std::string_view description);

}  // namespace agente::http
