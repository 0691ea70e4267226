#pragma once

#include <memory>
#include <string_view>

#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>

#include "utils/result.hpp"

namespace agente {

// A qpdf document that keeps its warnings to itself: qpdf reports recoverable damage as
// warnings, of no use on the agent's console.
std::unique_ptr<QPDF> quiet_document();

// qpdf over `bytes` read as a strict reader does: from the last startxref through the Prev chain,
// giving up where a section cannot be read instead of rebuilding the table by scanning the file.
// Warnings go nowhere. The bytes must outlive the document; throws what qpdf throws.
std::unique_ptr<QPDF> open_without_repair(std::string_view bytes);
// The same over any input qpdf reads (a file).
std::unique_ptr<QPDF> open_without_repair(std::shared_ptr<InputSource> input);

// Whether a written file opens again without repair: its newest section leads to the catalog, and
// to the new field `field` with the signature dictionary as its value. The failure text otherwise.
Result<void> check_reopens(std::string_view pdf, QPDFObjGen field);
Result<void> check_reopens(std::shared_ptr<InputSource> pdf, QPDFObjGen field);

}  // namespace agente
