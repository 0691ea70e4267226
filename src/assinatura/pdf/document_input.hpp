#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>

#include "utils/result.hpp"

namespace agente {

// A loaded input: qpdf's document over the bytes as received, which both hold.
struct PdfDocument {
    std::unique_ptr<QPDF> qpdf;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // Already signed: it gets an incremental update. When the form shows the signature, only what
    // the update needs is read.
    bool carries_signature = false;
};

// The document input steps of a PDF signing run: strict Base64 decoding, the "%PDF" check, the
// size trace on standard error and loading with qpdf, whose warnings stay off the console. An
// unsigned document has every object read at once; a signed one only its catalog and form, and a
// certified one whose DocMDP forbids changes is refused.
Result<PdfDocument> load_pdf_document(std::string_view base64_text);
// The same, releasing the text's memory as soon as it is decoded, before qpdf reads the bytes.
Result<PdfDocument> load_pdf_document(std::string&& base64_text);

// An input file loaded for an incremental update: qpdf's document reads the file as it needs it,
// never whole.
struct PdfFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::unique_ptr<QPDF> qpdf;
};

// The same steps over a file, signed or not, which gets an update whatever it holds: only the
// cross-reference data and what the form leads to are read; the bounds are checked over the file
// in parts.
Result<PdfFile> load_pdf_file(const std::filesystem::path& path);

}  // namespace agente
