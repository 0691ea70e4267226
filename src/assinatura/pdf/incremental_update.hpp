#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/previous_section.hpp"
#include "assinatura/pdf/signature_format.hpp"
#include "assinatura/pdf/signature_preparation.hpp"
#include "utils/result.hpp"

namespace agente {

// The temporary PDF of a document that is already signed: `input` exactly as received, then one
// incremental update holding the new signature field and widget, the signature dictionary, and
// the objects the new field changes (the object holding the form's Fields, the first page or its
// Annots array), with a cross-reference section of the same form as the one its Prev names (the
// section whose chain gives the objects read; see previous_section) and a trailer that keeps every
// entry of the loaded one with Size and Prev set. New objects are numbered from the input's Size.
// Only the objects on the way to those are read. Built as the rewrite is, from the same pieces:
// only the start (the input copied) and the section's holes and Prev differ. With `stamp`, the
// widget is on the stamp's page with its box and appearance, whose objects follow the others.
Result<TemporaryPdf> prepare_incremental_update(QPDF& document, std::span<const std::uint8_t> input,
                                                std::chrono::system_clock::time_point now,
                                                SignatureKind kind, const Stamp* stamp = nullptr);

// The same update for an input that stays where it is (a file): `bytes` holds the update alone,
// to be appended to the input, beginning with a line end when the input does not end with one;
// the slot's offsets count from the input's first byte.
Result<TemporaryPdf> prepare_appended_update(QPDF& document, const UpdateInput& input,
                                             std::chrono::system_clock::time_point now,
                                             SignatureKind kind);

}  // namespace agente
