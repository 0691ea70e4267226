#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/records.hpp"

namespace agente::http::json {

// Compact JSON output: raw UTF-8, only the quotation mark, the backslash and control characters
// escaped (\b \t \n \f \r, the others as \u00xx); the solidus and U+007F as they are.
void append_string(std::string& out, std::string_view text);

std::string string_value(std::string_view text);
std::string error_object(std::string_view text);
std::string signature_object(const StoreSignature& signature);
std::string signed_pdf_object(std::string_view signed_pdf);
// The same object made in the text's own buffer when the text needs no escaping (Base64 never
// does) and has the spare capacity: a large document is then not copied again.
std::string signed_pdf_object_reusing(std::string&& signed_pdf);
std::string certificate_array(const std::vector<CertificateInfo>& certificates);

}  // namespace agente::http::json
