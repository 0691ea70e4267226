#pragma once

#include <string_view>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/cross_reference.hpp"
#include "utils/result.hpp"

namespace agente {

// The input's section that an incremental update's Prev names, and its form.
struct PreviousSection {
    long long offset = 0;
    XrefForm form = XrefForm::table;
};

// The section a reader of the output must reach through Prev: the one qpdf followed, or, when
// qpdf had to rebuild the table (a stray startxref after the last revision, say), the newest
// earlier one whose chain gives exactly the objects it found. Each is checked by reading the
// input up to that startxref without repair. When none is trustworthy, the failure text ("Erro ao
// carregar PDF: " and why). `text` is the input `document` was loaded from.
Result<PreviousSection> previous_section(QPDF& document, std::string_view text);

}  // namespace agente
