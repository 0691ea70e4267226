#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/signature_format.hpp"
#include "assinatura/pdf/signature_preparation.hpp"
#include "utils/result.hpp"

namespace agente {

// The temporary PDF of a document that is already signed: `input` exactly as received, then one
// incremental update holding the new signature field and widget, the signature dictionary, and
// the objects the new field changes (the object holding the form's Fields, the first page or its
// Annots array), with a cross-reference section of the same form as the input's last one and a
// trailer that keeps every entry of the previous one with Size and Prev set. New objects are
// numbered from the input's Size. Only the objects on the way to those are read.
Result<TemporaryPdf> prepare_incremental_update(QPDF& document, std::span<const std::uint8_t> input,
                                                std::chrono::system_clock::time_point now,
                                                SignatureKind kind);

}  // namespace agente
