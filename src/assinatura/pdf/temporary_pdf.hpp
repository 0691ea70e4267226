#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/input_bounds.hpp"
#include "utils/result.hpp"

namespace agente {

// The new objects, at most MAX_NEW_OBJECTS of them, are numbered above the input's bound.
using input_limits::MAX_INPUT_OBJECT_NUMBER;
inline constexpr int MAX_NEW_OBJECTS = 3;
inline constexpr std::string_view TOO_HIGH_OBJECT_NUMBER =
    "max object id is too high to create new objects";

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
// used one, "startxref" and "%%EOF". `counter` is the highest object number in use, at most
// MAX_INPUT_OBJECT_NUMBER + MAX_NEW_OBJECTS.
// The trailer's Root and every object in `referenced` must be among the objects written;
// otherwise nothing is returned. A failure is the text of the error that stopped the writing.
Result<WrittenPdf> write_temporary_pdf(QPDF& document, std::span<const PreparedObject> prepared,
                                       int counter, std::span<const QPDFObjGen> referenced = {});

}  // namespace agente
