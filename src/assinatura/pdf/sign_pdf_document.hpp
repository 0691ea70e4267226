#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "assinatura/pdf/document_input.hpp"
#include "assinatura/pdf/signature_embedding.hpp"
#include "assinatura/pdf/signature_format.hpp"
#include "assinatura/stamp/stamp_appearance.hpp"
#include "utils/result.hpp"

namespace agente {

// Signs the loaded document: adds the signature field and dictionary (SubFilter by `kind`), writes
// the temporary PDF (the whole document rewritten, or the input followed by an incremental update
// when it is already signed), digests it and has `sign` make the detached container over that
// digest, embeds it and returns the signed file as Base64 text, or the failure text. `now` is the
// signing time. The document (and the input bytes it holds) is released once the temporary PDF
// is written, before the container is made and the result encoded. `stamp`, placed on this
// document, makes the signature visible; without it the signature is invisible.
Result<std::string> sign_pdf_document(
    PdfDocument document, const ContainerSigner& sign,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    SignatureKind kind = SignatureKind::pkcs7, const Stamp* stamp = nullptr);

// The same for an input file, signed or not: the update is appended to the file, which is then
// filled in place and left as the signed document.
Result<void> sign_pdf_file(
    PdfFile file, const ContainerSigner& sign,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    SignatureKind kind = SignatureKind::pkcs7);

}  // namespace agente
