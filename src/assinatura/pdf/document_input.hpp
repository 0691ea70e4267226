#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>

#include "utils/result.hpp"

namespace agente {

// The document input steps of a PDF signing run: strict Base64 decoding, the "%PDF" check, the
// size trace on standard error and loading every object with qpdf, whose warnings stay off the
// console. The loaded document owns its own copy of the bytes.
Result<std::unique_ptr<QPDF>> load_pdf_document(std::string_view base64_text);
// The same, releasing the text's memory as soon as it is decoded, before qpdf reads the bytes.
Result<std::unique_ptr<QPDF>> load_pdf_document(std::string&& base64_text);

}  // namespace agente
