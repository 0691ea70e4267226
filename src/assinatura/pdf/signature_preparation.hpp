#pragma once

#include <chrono>
#include <string>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/signature_embedding.hpp"
#include "assinatura/pdf/signature_format.hpp"
#include "assinatura/stamp/stamp_appearance.hpp"
#include "utils/result.hpp"

namespace agente {

struct TemporaryPdf {
    std::string bytes;
    SignatureSlot slot;
    QPDFObjGen field;  // the new signature field, whose value is the new signature dictionary
};

// Adds the signature field (N+1, its widget on the first page, invisible), the signature
// dictionary with the reserved digits (N+2) and, when the catalog has no AcroForm by reference,
// a new AcroForm (N+3), then writes the whole document as the temporary PDF. `kind` chooses the
// SubFilter. A field that could be put in no form and on no page is refused. With `stamp`, the
// widget is on the stamp's page with its box and appearance, whose objects follow the others.
Result<TemporaryPdf> prepare_temporary_pdf(QPDF& document,
                                           std::chrono::system_clock::time_point now,
                                           SignatureKind kind = SignatureKind::pkcs7,
                                           const Stamp* stamp = nullptr);

// The signing time as the signature dictionary's M entry holds it: 20250305140709+00'00'.
std::string signing_time_text(std::chrono::system_clock::time_point now);

}  // namespace agente
