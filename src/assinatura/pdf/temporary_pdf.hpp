#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>

#include "utils/result.hpp"

namespace agente {

// An object whose body the caller has already laid out (entry order fixed, offsets inside it
// known), written as "number 0 obj\n" body "\nendobj\n".
struct PreparedObject {
    int number = 0;
    std::string body;
};

struct WrittenPdf {
    std::string bytes;
    // Where each prepared object's body begins in `bytes`, in the order they were given.
    std::vector<std::size_t> prepared_offsets;
};

// Writes the whole document as one revision: "%PDF-" version, every object of the loaded
// cross-reference data in ascending order (cross-reference streams, object streams and the
// linearization dictionary left out) with the prepared objects among them, then a classic
// cross-reference table and trailer, or a new uncompressed cross-reference stream when the input
// used one, "startxref" and "%%EOF". `counter` is the highest object number in use.
// A failure is the text of the error that stopped the writing.
Result<WrittenPdf> write_temporary_pdf(QPDF& document, std::span<const PreparedObject> prepared,
                                       int counter);

}  // namespace agente
