#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace agente::http {

// What the raw PDF route reads from its query: the certificate's serial and the signature format.
struct PdfQuery {
    std::string serial;
    std::optional<std::string> signature_format;
    // The page's Origin header, not a query parameter: the PIN dialog names who asks.
    std::optional<std::string> origin;
};

// The query of `target` as a form encodes it (percent escapes, '+' for a space); other parameters
// are ignored. The failure text when `serial` is missing, either parameter is given twice, or an
// escape is broken.
Result<PdfQuery> read_pdf_query(std::string_view target);

// True when the content type parses as application/pdf (any case, parameters allowed).
bool is_pdf_media_type(std::string_view content_type);

}  // namespace agente::http
