#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <qpdf/InputSource.hh>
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

// The input an update follows, held in memory or in a file.
class UpdateInput {
  public:
    virtual ~UpdateInput() = default;
    virtual std::uint64_t size() const = 0;
    // The bytes at [offset, offset + length), fewer at the end: a view of them, into `storage`
    // when they must be read.
    virtual std::string_view read(std::uint64_t offset, std::size_t length,
                                  std::string& storage) const = 0;
    // How many of the last bytes are searched for "startxref" keywords.
    virtual std::uint64_t search_span() const = 0;
    // qpdf's input over the first `length` bytes.
    virtual std::shared_ptr<InputSource> source(std::uint64_t length) const = 0;
};

// The same over any input: a file's is searched for its revisions in its last bytes only.
Result<PreviousSection> previous_section(QPDF& document, const UpdateInput& input);

}  // namespace agente
