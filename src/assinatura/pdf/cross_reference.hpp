#pragma once

// Pieces both PDF writers (the full rewrite and the incremental update) write their
// cross-reference sections with.
#include <cstdint>
#include <span>
#include <string>

#include <qpdf/QPDFObjectHandle.hh>

namespace agente {

// `value` in `width` bytes, most significant first (a cross-reference stream's fields).
void append_big_endian(std::string& out, std::uint64_t value, int width);

QPDFObjectHandle integer_array(std::span<const long long> values);

// An uncompressed cross-reference stream, object `number`: `dictionary` (the trailer's entries)
// made the stream's, with W [1 4 2], `index` and the length of `data`, and without a filter; from
// "number 0 obj" to "endobj" (no line end after it).
void write_xref_stream_object(std::string& out, QPDFObjectHandle dictionary, int number,
                              const std::string& data, QPDFObjectHandle index);

}  // namespace agente
